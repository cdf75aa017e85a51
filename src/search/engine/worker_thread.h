#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace trawler {

// The stacks of the search's threads. Nothing on a worker recurses but a
// paused listing helping with another, one level per huge directory on the
// way down, and a read thread only scans and writes; sanitizers need far more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kWorkerStack = 16 << 20;
inline constexpr std::size_t kReadStack = 16 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::size_t kWorkerStack = 16 << 20;
inline constexpr std::size_t kReadStack = 16 << 20;
#else
inline constexpr std::size_t kWorkerStack = 2 << 20;
inline constexpr std::size_t kReadStack = 256 << 10;
#endif
#else
inline constexpr std::size_t kWorkerStack = 2 << 20;
inline constexpr std::size_t kReadStack = 256 << 10;
#endif

// A thread with a stack of a chosen size, joined when destroyed. The default
// (8 MiB on Linux) reserves, across one thread per core, more address space
// than a run needs at all, which ends a run early under an address-space limit
// or in a 32-bit process; workers need little stack.
class WorkerThread {
  public:
    WorkerThread(std::function<void()> body, std::size_t stackBytes);
    ~WorkerThread();
    WorkerThread(WorkerThread&& other) noexcept;
    WorkerThread& operator=(WorkerThread&&) = delete;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    void join();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace trawler
