#pragma once

#include <memory>
#include <string>

#include "search/engine/file_filter.h"
#include "search/exit_status.h"
#include "search/match/pattern_set.h"
#include "search/output/diagnostics.h"
#include "search/search_plan.h"
#include "search/walk_rules.h"

namespace trawler {

// One whole search, run from a plan that has been checked: picks where the
// results go (the results file, standard output, or nowhere for a quiet
// run), asks the plan for a filter (its index), gives the engine its request and runs it, so that
// the matching paths are written in list order, followed by the line
// "Found: N". Constructing it performs the run.
class FileSearcher {
  public:
    // With stderrIsTerminal, what is shown beside the results: a progress line
    // while the results do not go to that same terminal (it is drawn with
    // carriage returns), and the count of a run whose results hold none.
    FileSearcher(SearchPlan plan, Diagnostics& diagnostics, bool stderrIsTerminal = false);
    FileSearcher(const FileSearcher&) = delete;
    FileSearcher& operator=(const FileSearcher&) = delete;
    ~FileSearcher();

    // completed once the run completed; failed when it could not (the results
    // file not writable, a root that cannot be searched); stoppedBy(n) when
    // signal n stopped it before the count line; brokenPipe when the results'
    // reader went away. A quiet run gives completed when the pattern was
    // found, notFound when the whole tree was read without it, and failed
    // when something could not be read and it was not found.
    ExitStatus exitStatus() const { return status_; }

  private:
    void run();
    void buildIndex();
    // What the plan asks to leave out (its index), for a search of root for
    // patterns; null for nothing.
    std::unique_ptr<FileFilter> filter(const std::string& root, const PatternSet& patterns,
                                       const WalkRules& walk);

    SearchPlan plan_;
    Diagnostics& diagnostics_;
    bool stderrIsTerminal_;
    ExitStatus status_ = ExitStatus::completed;
};

}  // namespace trawler
