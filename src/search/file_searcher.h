#pragma once

#include "cli/search_options.h"
#include "search/file_buffer.h"
#include "search/output/diagnostics.h"

namespace trawler {

// One whole search, the one bridge from the command line to the engine: fixes
// the pattern, picks where the results go (the results file, standard output,
// or nowhere for a quiet run), turns the options into the engine's request
// and runs it, so that the matching paths are written in list order, followed
// by the line "Found: N". Constructing it performs the run.
class FileSearcher {
  public:
    // What the process's standard streams are, which decides what is shown
    // beside the results: a progress line only on a terminal the results do
    // not go to (it is drawn with carriage returns), and the count of a run
    // whose results hold none only on a terminal.
    struct Terminals {
        bool stderrIsTerminal = false;
        bool stdoutIsTheSame = false;  // standard output is that same terminal
    };

    FileSearcher(const SearchOptions* options, Diagnostics& diagnostics, Terminals terminals);
    FileSearcher(const SearchOptions* options, Diagnostics& diagnostics)
        : FileSearcher(options, diagnostics, Terminals{}) {}
    FileSearcher(const FileSearcher&) = delete;
    FileSearcher& operator=(const FileSearcher&) = delete;
    ~FileSearcher();

    // 0 once the run completed, 2 when it could not (pattern file unreadable,
    // results not writable, a root that cannot be searched). A quiet run
    // gives 0 when the pattern was found and 1 when not, unless it failed.
    int exitStatus() const { return status_; }

  private:
    int run();

    const SearchOptions* options_;  // not owned; outlives the searcher
    Diagnostics& diagnostics_;
    Terminals terminals_;
    FileBuffer pattern_;
    int status_ = 0;
};

}  // namespace trawler
