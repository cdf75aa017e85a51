#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

#include "search/engine/listed_tree.h"
#include "search/engine/ordered_writer.h"
#include "search/engine/scheduler.h"
#include "search/engine/search_request.h"
#include "search/engine/worker_scanner.h"

namespace trawler {

// Lists one directory into segments of its listed tree and publishes each to
// the scheduler and the writer. Between segments the listing may have to
// pause for the budget; the lister then runs other work meanwhile, through
// help, because its open directory belongs to its own thread.
class ListingTask {
  public:
    struct Shared {
        Scheduler& scheduler;
        OrderedWriter& writer;
        const OwnResults& results;
        bool emptyPattern;
        const std::atomic<bool>& cancelled;
        std::size_t segmentEntries;  // entries per published segment
        const WalkRules& walk;       // which entries are taken: applied here, as listed
    };
    using Helper = std::function<void(const Scheduler::Task&)>;

    static void list(DirNode& dir, const Shared& shared, const Helper& help);
};

}  // namespace trawler
