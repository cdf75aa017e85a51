#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace trawler {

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
