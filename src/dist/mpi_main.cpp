#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <optional>

#include "dist/distributed_search.h"
#include "dist/rank_link.h"
#include "dist/rank_watch.h"
#include "search/output/diagnostics.h"
#include "search/system/platform.h"
#include "search/system/signal_stop.h"

// trawler-mpi: the search of trawler by every rank of an MPI job, with the
// results file one process writes. A binary of its own, so that trawler and
// its package need no MPI.
int main(int argc, char** argv) {
    // Before anything opens a file, so that none is opened as standard error.
    if (!trawler::makeStandardDescriptorsSafe()) return 2;
    trawler::Diagnostics diagnostics(std::cerr);
    std::optional<trawler::dist::RankWatch> watch;
    try {
        watch.emplace();
    } catch (const std::exception& e) {
        diagnostics.fatal(e.what());
        return 2;
    }
    if (watch->watching()) return watch->outcome(diagnostics);
    trawler::dist::StopRequest stop;
    // Before MPI starts threads of its own, so that they inherit the blocked
    // stop signals and every one is taken here.
    const trawler::SignalStop signals([&stop](int signal) {
        stop.signal.store(signal);
        stop.stopping.store(true);
    });
    std::optional<trawler::dist::RankLink> link;
    try {
        link.emplace(&argc, &argv);
    } catch (const std::exception& e) {
        diagnostics.fatal(e.what());
        return 2;
    }
    watch->joined(link->rank());
    bool abandon = false;
    int status = 2;
    try {
        status =
            trawler::dist::runDistributed(*link, *watch, argc, argv, diagnostics, stop, abandon);
    } catch (const std::bad_alloc&) {
        diagnostics.outOfMemory();
        link->abort(2);
    } catch (const std::exception& e) {
        diagnostics.fatal("rank " + std::to_string(link->rank()), e.what());
        link->abort(2);
    }
    if (abandon) {
        // Another rank may be gone: leaving the job in order could wait for it.
        std::fflush(stdout);
        std::_Exit(status);
    }
    link.reset();
    return status;
}
