#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "dist/work_item.h"

namespace trawler::dist {

// Rank 0's book of the work: directories not yet handed out (the pool), which
// ranks are busy, and for each busy rank the smallest key it may still find
// something at (its watermark). Every directory moves between ranks through
// here: a rank gives directories back only on request and takes new ones
// only when idle, and its reports reach rank 0 in the order it sent them. So
// the book is exact, and the termination rule is simple: the walk is over
// when the pool is empty and every rank has reported itself idle since it
// was last given work. No message can be in flight then, since only rank 0
// sends work and it has sent none since.
class Dispatcher {
  public:
    explicit Dispatcher(int ranks);

    // A directory to walk: the root, or one a rank gave back.
    void add(WorkItem item);
    // Hands the pool's smallest keys to idle ranks: each rank given one is
    // busy from then on, with the item's key as its watermark.
    std::vector<std::pair<int, WorkItem>> assign();
    // The busy ranks to ask for part of their work: while more ranks are idle
    // than the pool can serve, each busy rank not yet asked is asked once.
    std::vector<int> splitRequests();
    // What a rank says after each piece of its work: the smallest key it may
    // still find something at, or none once it is idle; answered when it gave
    // back directories it was asked for (it may be asked again then).
    void report(int rank, const std::optional<WalkKey>& watermark, bool answered = false);

    // The smallest key any outstanding directory may still give a record at
    // or after: every record before it is final. None once finished.
    std::optional<WalkKey> frontier() const;
    bool finished() const;

    bool busy(int rank) const { return ranks_[static_cast<std::size_t>(rank)].busy; }
    int ranks() const { return static_cast<int>(ranks_.size()); }

  private:
    struct Rank {
        bool busy = false;
        bool asked = false;
        WalkKey watermark;
    };
    std::map<WalkKey, WorkItem> pool_;
    std::vector<Rank> ranks_;
};

}  // namespace trawler::dist
