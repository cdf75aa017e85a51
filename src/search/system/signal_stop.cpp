#include "search/system/signal_stop.h"

#include <atomic>
#include <mutex>
#include <utility>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigwait and the masks are POSIX's

#include <condition_variable>
#include <ctime>
#include <thread>
#endif

namespace trawler {

#ifdef _WIN32

// The console calls its handlers on a thread of its own, with no argument: the
// one live SignalStop is found through this, the only place it is kept. The
// lock is held while a handler uses it, so destruction waits for that.
struct SignalStop::State {
    std::function<void(int)> onStop;
    std::atomic<int> signal{0};
    std::atomic<bool> held{false};

    struct Current {
        std::mutex mutex;
        State* state = nullptr;  // guarded by mutex
    };
    static Current& current() {
        static Current current;
        return current;
    }

    static BOOL WINAPI onControl(DWORD event) {
        // The C runtime's numbers: SIGINT for Ctrl-C, SIGBREAK for Ctrl-Break.
        int number = 0;
        if (event == CTRL_C_EVENT) number = 2;
        if (event == CTRL_BREAK_EVENT) number = 21;
        if (number == 0) return FALSE;
        std::lock_guard lock(current().mutex);
        State* state = current().state;
        if (state == nullptr) return FALSE;
        if (state->held.load()) return TRUE;  // taken, and dropped
        int none = 0;
        // A second one while stopping: the default handler ends the process.
        if (!state->signal.compare_exchange_strong(none, number)) return FALSE;
        state->onStop(number);
        return TRUE;
    }
};

SignalStop::SignalStop(std::function<void(int)> onStop) : state_(std::make_unique<State>()) {
    state_->onStop = std::move(onStop);
    {
        std::lock_guard lock(State::current().mutex);
        State::current().state = state_.get();
    }
    ::SetConsoleCtrlHandler(&State::onControl, TRUE);
}

SignalStop::~SignalStop() {
    ::SetConsoleCtrlHandler(&State::onControl, FALSE);
    std::lock_guard lock(State::current().mutex);  // a handler still running finishes first
    State::current().state = nullptr;
}

int SignalStop::signal() const { return state_->signal.load(); }

void SignalStop::hold() { state_->held.store(true); }

#else

struct SignalStop::State {
    std::function<void(int)> onStop;
    sigset_t stops{};
    sigset_t previous{};
    std::atomic<int> signal{0};
    std::atomic<bool> held{false};
    std::mutex mutex;
    std::condition_variable closed;
    bool waiting = true;   // in sigwait, or about to be; guarded by mutex
    bool closing = false;  // guarded by mutex
    int wake = 0;          // one of stops, to wake the thread with; 0: none watched
    std::thread thread;    // last: started once the rest is set

    void watch() {
        int number = 0;
        for (;;) {
            while (::sigwait(&stops, &number) != 0) {
            }
            std::lock_guard lock(mutex);
            // The wake-up of the destructor, or a signal as the run ends: the
            // run is over either way.
            if (closing) {
                waiting = false;
                return;
            }
            // A complete run drops it and waits on.
            if (held.load()) continue;
            waiting = false;
            break;
        }
        signal.store(number);
        onStop(number);
        // From now on the signals are this thread's to take by their default
        // action, so a second one ends the process at once.
        ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
        std::unique_lock lock(mutex);
        closed.wait(lock, [this] { return closing; });
    }
};

SignalStop::SignalStop(std::function<void(int)> onStop) : state_(std::make_unique<State>()) {
    state_->onStop = std::move(onStop);
    sigemptyset(&state_->stops);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        // One the caller ignores stays ignored: nohup's SIGHUP, a background
        // job's SIGINT. A blocked signal would be taken even so.
        struct sigaction action {};
        if (::sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
        sigaddset(&state_->stops, number);
        state_->wake = number;
    }
    ::pthread_sigmask(SIG_BLOCK, &state_->stops, &state_->previous);
    if (state_->wake == 0) return;  // all ignored: nothing to watch
    state_->thread = std::thread([state = state_.get()] { state->watch(); });
}

SignalStop::~SignalStop() {
    bool wake = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
        wake = state_->waiting;
    }
    state_->closed.notify_one();
    if (state_->thread.joinable()) {
        // Directed at the watching thread, which still blocks it: sigwait takes it.
        if (wake) ::pthread_kill(state_->thread.native_handle(), state_->wake);
        state_->thread.join();
    }
    // What is pending now came too late to stop the run, which is over: a
    // SIGPIPE left by a write to a closed pipe (its failure was reported), or
    // a signal after the count line. Dropped, so the run's status stands.
    const timespec now{};
    while (::sigtimedwait(&state_->stops, nullptr, &now) > 0) {
    }
    // A complete run keeps them blocked: one that comes as the process ends
    // is dropped too, rather than turning the run into a stopped one.
    if (!state_->held.load()) ::pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
}

int SignalStop::signal() const { return state_->signal.load(); }

void SignalStop::hold() { state_->held.store(true); }

#endif

}  // namespace trawler
