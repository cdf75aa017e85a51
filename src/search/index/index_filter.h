#pragma once

#include <memory>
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

    std::unique_ptr<Worker> worker() override;
    // Writes the index back, if the run changed anything; a failure is a
    // warning, the run's answer stands.
    void finish() override;

    SearchIndex& index() { return index_; }

  private:
    IndexFilter(const std::string& path, Diagnostics& diagnostics)
        : index_(path), diagnostics_(diagnostics) {}

    SearchIndex index_;
    Diagnostics& diagnostics_;
    ReadAccess access_;  // asked once, for every worker
};

}  // namespace trawler
