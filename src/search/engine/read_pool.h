#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "search/engine/listed_tree.h"
#include "search/engine/worker_thread.h"

namespace trawler {

// Threads for files whose reads wait on the disk. Workers are as many as the
// cores, which is right while the page cache answers; when it does not, reads
// must be in flight by the dozen to keep the storage busy, and a worker hands
// such files here and goes on. The threads start only when first needed, so a
// search from the cache never has them.
//
// They are started by a thread of the pool's own, itself started with the
// pool: a new thread takes its descriptor table from the thread that starts
// it, and a worker's table holds the worker's own open files.
class ReadPool {
  public:
    using Batch = std::vector<ListedFile>;
    // The body of each thread, given the thread's index from 0: it calls take
    // until that returns false.
    using Body = std::function<void(ReadPool&, unsigned)>;

    // Without threads if maxThreads is 0.
    ReadPool(unsigned maxThreads, std::size_t stackBytes, Body body);
    ~ReadPool();
    ReadPool(const ReadPool&) = delete;
    ReadPool& operator=(const ReadPool&) = delete;

    // Hands the files on, leaving batch empty, and true; false, with batch as it
    // was, when the pool has no thread to read them: the caller reads them itself.
    bool hand(Batch& batch);
    // Waits for a batch for a thread of the pool; false once stopped.
    bool take(Batch& batch);
    // Stops the threads, dropping what was not taken, and joins them.
    void stop();

  private:
    void startThreads();  // the starter's body

    const unsigned maxThreads_;
    const std::size_t stackBytes_;
    const Body body_;
    std::mutex mutex_;
    std::condition_variable ready_;   // a batch to take, or stopped
    std::condition_variable wanted_;  // a thread to start, or stopped
    // All guarded by mutex_.
    std::deque<Batch> queue_;
    unsigned idle_ = 0;
    unsigned toStart_ = 0;
    bool stopped_ = false;
    bool canRead_ = false;  // some thread does or will take batches
    std::vector<WorkerThread> threads_;
    std::unique_ptr<WorkerThread> starter_;
};

}  // namespace trawler
