#pragma once

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <system_error>

#include "search/engine/scheduler.h"
#include "search/match/chunk_scanner.h"
#include "search/match/matcher.h"
#include "search/output/diagnostics.h"
#include "search/output/results_writer.h"
#include "search/output/search_progress.h"

namespace trawler {

// Walks a tree and scans its files with a pool of workers, and writes the
// matching paths in exactly the order of the sequential depth-first walk.
// The pieces: the scheduler hands out listing and scanning tasks in walk order
// within a memory budget; listing and scanning tasks fill in the listed tree;
// the ordered writer replays the walk over it, writes, and frees what it wrote.
class SearchEngine {
  public:
    struct Settings {
        unsigned workers = 1;
        // Threads at most for files whose reads wait on the disk; none if 0.
        unsigned readThreads = 0;
        // Files at least this large are scanned in parts by several workers.
        std::uint64_t splitThreshold = std::uint64_t{16} << 20;
        std::size_t chunkSize = ChunkScanner::kChunkSize;
        // What may be listed ahead of the writer, and in pieces of how many entries.
        Scheduler::Budget budget;
        std::size_t segmentEntries = 4096;
        // Counts files, bytes and results as they go, when set; one slot per
        // worker, then one per read thread.
        SearchProgress* progress = nullptr;
        // Called on a worker before each task it runs; for tests that inject failures.
        std::function<void()> beforeTask;
        // For tests: every file is read as if opening it waited on the disk.
        bool opensWait = false;
    };

    SearchEngine(const Matcher& matcher, Diagnostics& diagnostics, Settings settings);
    ~SearchEngine();
    SearchEngine(const SearchEngine&) = delete;
    SearchEngine& operator=(const SearchEngine&) = delete;

    // Searches below root, appending each matching path to results; count
    // receives the number of lines written. Returns a failure of the results
    // file, which ends the run early. Anything else that stops the run (out of
    // memory, on any thread) is thrown here, after every whole line gathered
    // before it is written out.
    std::error_code run(const boost::filesystem::path& root, ResultsWriter& results,
                        long long& count);

  private:
    class Run;
    const Matcher& matcher_;
    Diagnostics& diagnostics_;
    Settings settings_;
};

}  // namespace trawler
