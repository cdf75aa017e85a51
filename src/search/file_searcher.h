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
    // With stderrIsTerminal, what is shown beside the results: a progress line
    // while the results do not go to that same terminal (it is drawn with
    // carriage returns), and the count of a run whose results hold none.
    FileSearcher(const SearchOptions* options, Diagnostics& diagnostics,
                 bool stderrIsTerminal = false);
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
    bool stderrIsTerminal_;
    FileBuffer pattern_;
    int status_ = 0;
};

}  // namespace trawler
