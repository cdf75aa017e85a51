#include "search/engine/descriptor_plan.h"

#include <algorithm>

namespace trawler {

DescriptorPlan DescriptorPlan::make(std::size_t limit, std::size_t free, bool perThreadTables,
                                    unsigned workers, unsigned readThreads) {
    DescriptorPlan plan;
    plan.limit = limit;
    plan.needed = limit - std::min(limit, free) + kThreadMinimum;
    plan.workers = std::max(1u, workers);
    plan.readThreads = readThreads;
    if (perThreadTables) {
        plan.perThread = free;
    } else {
        // One table for all: fewer read threads first, then fewer workers.
        const std::size_t threads = std::max<std::size_t>(free / kThreadMinimum, 1);
        plan.workers = static_cast<unsigned>(std::min<std::size_t>(plan.workers, threads));
        plan.readThreads =
            static_cast<unsigned>(std::min<std::size_t>(readThreads, threads - plan.workers));
        plan.perThread = free / (plan.workers + plan.readThreads);
    }
    const std::size_t threads = std::size_t{plan.workers} + plan.readThreads;
    plan.keepDirectory = plan.perThread >= 4;
    plan.split = plan.perThread >= 8;
    // A chain of paused listings, one within another, holds one each.
    plan.keepListing = plan.perThread >= 64;
    // Half the limit shared among the threads, as many as leave one for the
    // directory and one to spare (the writer scanning the results file).
    constexpr std::size_t kMaxPrefetch = 64;
    const std::size_t share = std::clamp<std::size_t>(limit / 2 / threads, 1, kMaxPrefetch);
    const std::size_t room = plan.perThread - std::min<std::size_t>(plan.perThread, 2);
    plan.prefetch = std::max<std::size_t>(std::min(share, room), 1);
    return plan;
}

}  // namespace trawler
