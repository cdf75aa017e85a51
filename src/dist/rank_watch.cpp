#include "dist/rank_watch.h"

#include <pthread.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): the masks and sigdescr_np are POSIX's and glibc's
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "search/system/signal_stop.h"

namespace trawler::dist {

// One page or so, shared by the two processes. The child writes the
// directory into the slot not in use and then names it, so that a child
// killed in the middle of a write leaves the last whole name readable.
struct RankWatch::Shared {
    // Longer names are cut here; the message still names where the rank was.
    static constexpr std::size_t kText = std::size_t{32} * 1024;
    std::atomic<int> rank{-1};
    std::atomic<int> slot{-1};  // the slot that holds the directory; -1: none yet
    std::uint32_t length[2] = {0, 0};
    char text[2][kText] = {};
};

namespace {

// The signals the child takes as a request to stop (as SignalStop does): the
// parent leaves them to it.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&set, signal);
    return set;
}

bool isStop(int signal) {
    const sigset_t set = stopSignals();
    return sigismember(&set, signal) == 1;
}

std::system_error systemError(const char* what) { return {errno, std::system_category(), what}; }

}  // namespace

RankWatch::RankWatch() {
    void* memory =
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw systemError("mmap");
    shared_ = new (memory) Shared;
    // Blocked across the fork, so that neither process dies of one in between.
    const sigset_t stops = stopSignals();
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &stops, &previous);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        const std::system_error error = systemError("fork");
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw error;
    }
    if (child == 0) {
        // A parent killed outright takes the child with it: nothing is left
        // searching for a job that is gone.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(2);
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return;
    }
    child_ = child;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        ::sigaction(signal, &ignore, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

RankWatch::~RankWatch() {
    shared_->~Shared();
    ::munmap(shared_, sizeof(Shared));
}

void RankWatch::joined(int rank) { shared_->rank.store(rank); }

void RankWatch::holding(std::string_view directory) {
    const int slot = shared_->slot.load(std::memory_order_relaxed) == 0 ? 1 : 0;
    const std::size_t length = std::min(directory.size(), Shared::kText);
    std::memcpy(shared_->text[slot], directory.data(), length);
    shared_->length[slot] = static_cast<std::uint32_t>(length);
    shared_->slot.store(slot, std::memory_order_release);
}

int RankWatch::outcome(Diagnostics& diagnostics) {
    int status = 0;
    while (::waitpid(child_, &status, 0) < 0) {
        if (errno == EINTR) continue;
        diagnostics.fatal("trawler-mpi", std::error_code(errno, std::system_category()));
        return 2;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    const int signal = WTERMSIG(status);
    // A second stop signal, which ends the child at once: stopped, not failed.
    if (isStop(signal)) return SignalStop::exitStatus(signal);
    const char* description = ::sigdescr_np(signal);
    std::string reason = std::string(description != nullptr ? description : "Ended by a signal") +
                         " (signal " + std::to_string(signal) + ")";
    const int rank = shared_->rank.load();
    if (rank < 0) {
        diagnostics.fatal(reason + ", before joining the job");
        return 2;
    }
    const int slot = shared_->slot.load(std::memory_order_acquire);
    if (slot < 0) {
        reason += ", holding no directory";
    } else {
        reason += ", walking ";
        reason.append(shared_->text[slot], shared_->length[slot]);
    }
    diagnostics.fatal("rank " + std::to_string(rank), reason);
    return 2;
}

}  // namespace trawler::dist
