#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

#include "search/listed_tree.h"
#include "search/ordered_writer.h"
#include "search/scan_task.h"
#include "search/scheduler.h"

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
    };
    using Helper = std::function<void(const Scheduler::Task&)>;

    static void list(DirNode& dir, const Shared& shared, const Helper& help);
};
