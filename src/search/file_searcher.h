#pragma once

#include <optional>
#include <string>

#include "cli/search_options.h"
#include "search/file_buffer.h"
#include "search/index/search_index.h"
#include "search/match/pattern_set.h"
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

    // 0 once the run completed, 2 when it could not (a pattern file
    // unreadable, a hex pattern malformed, the results file not writable, a
    // root that cannot be searched), 128 + n when signal n stopped it (141
    // when the results' reader went away). A quiet run gives 0 when the
    // pattern was found and 1 when not, unless it failed or was stopped.
    int exitStatus() const { return status_; }

  private:
    bool gatherPatterns();
    int run();
    int buildIndex();
    void openIndex(const std::string& root, std::optional<SearchIndex>& index);
    void saveIndex(SearchIndex& index);

    const SearchOptions* options_;  // not owned; outlives the searcher
    Diagnostics& diagnostics_;
    bool stderrIsTerminal_;
    PatternSet patterns_;
    int status_ = 0;
};

}  // namespace trawler
