#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "search/engine/file_filter.h"
#include "search/index/search_index.h"
#include "search/match/pattern_set.h"
#include "search/output/diagnostics.h"
#include "search/system/platform.h"

namespace trawler {

// The index as the engine sees it: a file is left out when the index knows
// it unchanged and proves the pattern absent from it, and every file read
// anyway whole and unchanged is learnt, to be written back at the end.
// Whatever cannot be used is said once, and the run reads every file.
class IndexFilter final : public FileFilter {
  public:
    // The index file at path, for a search of root for patterns (buildOnly:
    // only the index is built, and every file it knows unchanged is left
    // out, whatever it holds). Null where there is no index to use at all:
    // none on this system (said), or a root that cannot be searched (the
    // search says why).
    static std::unique_ptr<IndexFilter> open(const std::string& path, const std::string& root,
                                             const PatternSet& patterns, bool buildOnly,
                                             Diagnostics& diagnostics);
    IndexFilter(const IndexFilter&) = delete;
    IndexFilter& operator=(const IndexFilter&) = delete;

    // The first worker loads the index; the others start the walk
    // meanwhile and wait for it at their first file (see loaded).
    std::unique_ptr<Worker> worker() override;
    // Writes the index back, if the run changed anything; a failure is a
    // warning, the run's answer stands.
    void finish() override;

    SearchIndex& index() {
        (void)loaded();
        return index_;
    }

    // Loads the index where no thread has yet (what cannot be used is said
    // then), or waits for the thread loading it. False only where loading
    // failed outright (thrown to the thread that loaded): then nothing is
    // skipped or learnt.
    bool loaded();
    // Whether loaded() would return at once.
    bool loadDone() const { return done_.load(std::memory_order_acquire); }

  private:
    IndexFilter(const std::string& path, Diagnostics& diagnostics)
        : index_(path), diagnostics_(diagnostics) {}
    void load();

    SearchIndex index_;
    Diagnostics& diagnostics_;
    ReadAccess access_;  // asked once, for every worker
    std::string root_;   // canonical
    std::once_flag loading_;
    std::atomic<bool> started_{false};  // by a worker
    std::atomic<bool> done_{false};
    bool usable_ = false;  // set once, inside loading_
};

}  // namespace trawler
