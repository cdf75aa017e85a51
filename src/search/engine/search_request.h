#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "search/engine/file_filter.h"
#include "search/engine/scheduler.h"
#include "search/match/pattern_set.h"
#include "search/output/results_sink.h"
#include "search/walk_rules.h"

namespace trawler {

// How the engine runs: nothing here changes what is found or in what order it
// is written. Each value left empty is the engine's to decide.
struct Tuning {
    // Workers that list and scan; by default one per processor the process may use.
    std::optional<unsigned> workers;
    // Threads at most for files whose reads wait on the disk (0: none); by
    // default as many as 64 MiB of read buffers allow for the pattern, 1 to 48.
    std::optional<unsigned> readThreads;
    // Files at least this large are scanned in parts by several workers.
    std::optional<std::uint64_t> splitThreshold;
    // The read size of a scan.
    std::optional<std::size_t> chunkSize;
    // What may be listed ahead of the writer, and in pieces of how many entries.
    std::optional<Scheduler::Budget> budget;
    std::optional<std::size_t> segmentEntries;
};

// One search as the engine takes it: everything it needs to know, in its own
// terms, whatever the front end that asked.
struct SearchRequest {
    std::string root;  // path text of the directory searched
    // What is sought: a file matches when it holds any of the patterns (none:
    // the empty pattern, in every file).
    PatternSet patterns;
    // Where results and warnings go, each at its turn; required, not owned.
    ResultsSink* sink = nullptr;
    WalkRules walk;  // which entries the walk takes
    // Each file once: a canonical path reached by several routes (through
    // symbolic links) is written at the first of them in walk order only, and
    // counted once. Costs memory for every path written (see PathSet).
    bool unique = false;
    Tuning tuning;
    // Asked before a file is opened whether it may be left out, and shown
    // what each file read contains (an index, say); never changes what is
    // found. Null for none; not owned.
    FileFilter* filter = nullptr;
};

}  // namespace trawler
