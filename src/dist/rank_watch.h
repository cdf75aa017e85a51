#pragma once

#include <string_view>

#include "search/output/diagnostics.h"

namespace trawler::dist {

// Each rank's process splits in two before MPI starts: the child joins the
// job and searches; the parent, the process mpirun launched, only waits for
// it. A rank killed outright (SIGKILL, the kernel out of memory, a crash)
// cannot say so itself, and mpirun would end the job with the signal's
// status and no word of what the rank held; its parent names the rank and
// the directory it held, and ends with status 2, which mpirun passes on.
// Stop signals reach both by the process group (mpirun, a terminal and
// batch systems signal the group): the parent ignores them and leaves them
// to the child, which stops as asked. Linux only, as the distributed mode is.
class RankWatch {
  public:
    // Forks; throws std::system_error when it cannot. Call before any thread
    // starts.
    RankWatch();
    ~RankWatch();
    RankWatch(const RankWatch&) = delete;
    RankWatch& operator=(const RankWatch&) = delete;

    // True in the parent, which calls outcome() and nothing else.
    bool watching() const { return child_ > 0; }
    // The parent: waits for the child and returns the status to end with,
    // the child's own, or 2 with one line when a signal other than a stop
    // ended it.
    int outcome(Diagnostics& diagnostics);

    // The child: its rank, once it joined the job, and the directory it was
    // given to walk.
    void joined(int rank);
    void holding(std::string_view directory);

  private:
    struct Shared;
    Shared* shared_ = nullptr;
    int child_ = 0;
};

}  // namespace trawler::dist
