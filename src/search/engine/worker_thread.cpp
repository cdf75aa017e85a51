/*
 * Runs a callable on a POSIX thread whose state sits on the heap, from creation in the constructor
 * to a single join, explicit or in the destructor.
 */
#include "search/engine/worker_thread.h"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace trawler {

struct WorkerThread::State {
    std::function<void()> body;
    pthread_t thread{};
    bool joinable = false;
};

namespace {
void* runBody(void* state) {
    static_cast<std::function<void()>*>(state)->operator()();
    return nullptr;
}

// Thrown where starting a thread fails, as std::thread would.
[[noreturn]] void fail(int code, const char* what) {
    throw std::system_error(code, std::generic_category(), what);
}
}  // namespace

WorkerThread::WorkerThread(std::function<void()> body, std::size_t stackBytes)
    : state_(std::make_unique<State>()) {
    state_->body = std::move(body);
    pthread_attr_t attributes;
    if (const int code = ::pthread_attr_init(&attributes)) fail(code, "pthread_attr_init");
    (void)::pthread_attr_setstacksize(&attributes, stackBytes);  // a hint: the default is fine too
    // The thread gets the address of the body inside the heap state, not of this object, so moving
    // the WorkerThread while it runs leaves that pointer valid.
    const int code = ::pthread_create(&state_->thread, &attributes, runBody, &state_->body);
    ::pthread_attr_destroy(&attributes);
    if (code != 0) fail(code, "cannot start a thread");
    state_->joinable = true;
}

WorkerThread::WorkerThread(WorkerThread&& other) noexcept = default;

WorkerThread::~WorkerThread() { join(); }

void WorkerThread::join() {
    // A moved-from object has no state and a second join finds the flag cleared, so both do
    // nothing.
    if (state_ && state_->joinable) {
        ::pthread_join(state_->thread, nullptr);
        state_->joinable = false;
    }
}

}  // namespace trawler
