#pragma once

#include <string>

#include "search/engine/search_request.h"

namespace trawler {

// One search as a command line asks for it, every part checked before any
// file is touched: what FileSearcher runs. Paths are path text.
struct SearchPlan {
    // What the engine is asked: the root, the patterns, the walk rules. Its
    // sink and its index are the run's to give.
    SearchRequest request;
    // No pattern at all (given only by pattern lists without a line): no
    // file can match, so none is read.
    bool matchesNothing = false;

    // Where the results go: a results file, standard output, or nowhere (-q,
    // whose answer is the exit status).
    enum class Output { file, standardOutput, none };
    Output output = Output::file;
    std::string resultsPath;     // Output::file only
    bool nullSeparated = false;  // each path ends in a NUL byte; no count line

    // The index consulted and kept up to date; empty for none.
    std::string indexPath;
    // Only build or refresh the index, searching for nothing.
    bool buildIndexOnly = false;
};

}  // namespace trawler
