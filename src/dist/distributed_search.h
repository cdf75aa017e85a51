#pragma once

#include <atomic>

#include "dist/rank_link.h"
#include "dist/rank_watch.h"
#include "search/output/diagnostics.h"

namespace trawler::dist {

// One search of one tree by every rank of the job, with the results file of
// one process: rank 0 reads the command line, hands out the directories
// (Dispatcher), walks like every other rank (SubtreeWalker), and writes
// each record at its turn (ResultHolder); the others walk what they are
// given and report to rank 0. Returns this rank's exit status, the same on
// every rank for a run that completes. stop is set (by a signal) to end the
// run: whole lines written, no count line, the signal's status.
struct StopRequest {
    std::atomic<int> signal{0};
    std::atomic<bool> stopping{false};  // set with signal: scans under way give up
};

// abandon is set when the run was stopped and the job must not wait to
// leave in order (a rank may be gone). watch is told each directory this
// rank is given, for the line that names it if the rank is killed.
int runDistributed(RankLink& link, RankWatch& watch, int argc, char** argv,
                   Diagnostics& diagnostics, const StopRequest& stop, bool& abandon);

}  // namespace trawler::dist
