/*
 * Hands out directories in key order and tracks what each rank still owes. Items enter the pool
 * through add and leave through assign; report then moves a rank's watermark or frees the rank.
 * Since frontier takes the least key over pool and busy ranks, directories given back must be
 * added before it is next read.
 */
#include "dist/dispatcher.h"

#include <algorithm>

namespace trawler::dist {

Dispatcher::Dispatcher(int ranks) : ranks_(static_cast<std::size_t>(std::max(ranks, 1))) {}

void Dispatcher::add(WorkItem item) {
    // Copied first, because the item is moved from below. An item whose key is already pooled is
    // dropped.
    WalkKey key = item.key;
    pool_.emplace(std::move(key), std::move(item));
}

std::vector<std::pair<int, WorkItem>> Dispatcher::assign() {
    std::vector<std::pair<int, WorkItem>> given;
    for (std::size_t rank = 0; rank < ranks_.size() && !pool_.empty(); ++rank) {
        Rank& state = ranks_[rank];
        if (state.busy) continue;
        auto node = pool_.extract(pool_.begin());
        state.busy = true;
        state.asked = false;
        state.watermark = node.key();
        given.emplace_back(static_cast<int>(rank), std::move(node.mapped()));
    }
    return given;
}

std::vector<int> Dispatcher::splitRequests() {
    std::vector<int> asked;
    const auto idle = static_cast<std::size_t>(
        std::count_if(ranks_.begin(), ranks_.end(), [](const Rank& rank) { return !rank.busy; }));
    // With 3 idle and 1 pooled, busy ranks are asked; with 1 and 1, none is.
    if (idle <= pool_.size()) return asked;
    for (std::size_t rank = 0; rank < ranks_.size(); ++rank) {
        Rank& state = ranks_[rank];
        if (!state.busy || state.asked) continue;
        state.asked = true;
        asked.push_back(static_cast<int>(rank));
    }
    return asked;
}

void Dispatcher::report(int rank, const std::optional<WalkKey>& watermark, bool answered) {
    Rank& state = ranks_[static_cast<std::size_t>(rank)];
    if (answered) state.asked = false;
    // Going idle also clears an unanswered request, so the rank can be asked again after its next
    // assignment.
    if (!watermark) {
        state.busy = false;
        state.asked = false;
        return;
    }
    state.watermark = *watermark;
}

std::optional<WalkKey> Dispatcher::frontier() const {
    std::optional<WalkKey> least;
    if (!pool_.empty()) least = pool_.begin()->first;
    for (const Rank& rank : ranks_) {
        // An idle rank's watermark is stale and would hold the frontier back.
        if (rank.busy && (!least || rank.watermark < *least)) least = rank.watermark;
    }
    return least;
}

bool Dispatcher::finished() const {
    return pool_.empty() &&
           std::none_of(ranks_.begin(), ranks_.end(), [](const Rank& rank) { return rank.busy; });
}

}  // namespace trawler::dist
