#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <memory>
#include <system_error>

#include "search/diagnostics.h"
#include "search/file_scanner.h"
#include "search/matcher.h"
#include "search/results_writer.h"
#include "search/search_progress.h"

// Walks a tree and scans its files with a pool of workers, and writes the
// matching paths in exactly the order of the sequential depth-first walk: each
// directory's listing is spliced in where its entry stood. Workers list
// directories and scan files as soon as they are found; large files are split
// among several workers. The results file, when it lies in the tree, is scanned
// by the writer itself at its turn, so it holds exactly the lines before it.
class SearchEngine {
  public:
    struct Settings {
        unsigned workers = 1;
        // Files at least this large are scanned in parts by several workers.
        std::uint64_t splitThreshold = 16 * 1024 * 1024;
        std::size_t chunkSize = FileScanner::kChunkSize;
        // Counts files, bytes and results as they go, when set; one slot per worker.
        SearchProgress* progress = nullptr;
    };

    SearchEngine(const Matcher& matcher, Diagnostics& diagnostics, Settings settings);
    ~SearchEngine();
    SearchEngine(const SearchEngine&) = delete;
    SearchEngine& operator=(const SearchEngine&) = delete;

    // Searches below root, appending each matching path to results; count
    // receives the number of lines written. Returns a failure of the results
    // file, which ends the run early.
    std::error_code run(const boost::filesystem::path& root, ResultsWriter& results,
                        long long& count);

  private:
    class Run;
    const Matcher& matcher_;
    Diagnostics& diagnostics_;
    Settings settings_;
};
