#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dist/file_system_ids.h"
#include "dist/work_item.h"
#include "search/engine/descriptor_plan.h"
#include "search/engine/own_results.h"
#include "search/engine/test_hooks.h"
#include "search/match/matcher.h"
#include "search/walk_rules.h"

namespace trawler::dist {

// One rank's walk of the directories handed to it, by the one-process engine:
// its scheduler hands out listings and scans to the rank's threads in walk
// order within its budget, and the walk is replayed over the listed tree, as
// the engine's writer replays it, into records that carry their walk keys.
// Directories listed and not yet entered by any thread can be given away to
// idle ranks: the shallowest first, as they hold the most below them. What
// it holds is bounded by the engine's budget, never by a directory's size.
class SubtreeWalker {
  public:
    // Not owned; all outlive the walker. Once stop is set (if given), the
    // listings under way give up: the walk is being abandoned. threads list
    // and scan at once (at least 1).
    SubtreeWalker(const WalkRules& rules, const Matcher& matcher, const OwnResults& own,
                  const std::atomic<bool>* stop = nullptr, unsigned threads = 1);
    ~SubtreeWalker();
    SubtreeWalker(const SubtreeWalker&) = delete;
    SubtreeWalker& operator=(const SubtreeWalker&) = delete;

    // Takes a directory to walk; only while idle.
    void start(WorkItem item);
    bool idle() const { return !run_; }

    // A bounded piece of the walk (a few hundred records at most), appending
    // what is ready in walk order to records; waits a moment when nothing
    // is. A failure of the walk's threads (too few descriptors, out of
    // memory) is thrown here.
    void step(std::vector<Record>& records);

    // Whether give() would give anything; if not, the walk sets some of the
    // next directories it finds aside for it.
    bool canGive();
    // Up to half the directories listed and not yet entered, of the
    // shallowest, while more wait than this rank's threads would start.
    std::vector<WorkItem> give();

    // The smallest key the rest of this walk may give a record at; none once idle.
    std::optional<WalkKey> watermark() const;
    // The directory being walked, the deepest entered (for messages about this rank).
    std::string current() const;

  private:
    class Run;

    WalkRules rules_;  // its globs compiled once, for every listing
    const Matcher& matcher_;
    const OwnResults& own_;
    const std::atomic<bool>* stop_;
    unsigned workers_;
    unsigned readThreads_;
    DescriptorPlan descriptors_;
    TestHooks hooks_;  // none: the walk is the tool's own
    FileSystemIds ids_;
    std::unique_ptr<Run> run_;
};

}  // namespace trawler::dist
