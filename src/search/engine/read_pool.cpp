#include "search/engine/read_pool.h"

#include <system_error>
#include <utility>

namespace trawler {

ReadPool::ReadPool(unsigned maxThreads, std::size_t stackBytes, Body body)
    : maxThreads_(maxThreads), stackBytes_(stackBytes), body_(std::move(body)) {
    if (maxThreads_ == 0) return;
    try {
        starter_ = std::make_unique<WorkerThread>([this] { startThreads(); }, stackBytes_);
        canRead_ = true;
    } catch (const std::system_error&) {
        // No thread to spare: workers read every file themselves.
    }
}

ReadPool::~ReadPool() { stop(); }

bool ReadPool::hand(Batch& batch) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || !canRead_) return false;
        queue_.push_back(std::move(batch));
        batch.clear();
        // A thread more whenever none is idle: as many as keep the storage busy.
        if (idle_ == 0 && threads_.size() + toStart_ < maxThreads_) ++toStart_;
    }
    ready_.notify_one();
    wanted_.notify_one();
    return true;
}

bool ReadPool::take(Batch& batch) {
    std::unique_lock lock(mutex_);
    ++idle_;
    ready_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
    --idle_;
    if (stopped_) return false;
    batch = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

void ReadPool::startThreads() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wanted_.wait(lock, [this] { return stopped_ || toStart_ > 0; });
        if (stopped_) return;
        --toStart_;
        const auto index = static_cast<unsigned>(threads_.size());
        try {
            threads_.emplace_back([this, index] { body_(*this, index); }, stackBytes_);
        } catch (const std::system_error&) {
            // A small address space or a cap on threads: the threads there are
            // read. With none, the starter reads, so what was handed is read.
            toStart_ = 0;
            if (threads_.empty()) {
                lock.unlock();
                body_(*this, 0);
                return;
            }
        }
    }
}

void ReadPool::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        queue_.clear();
    }
    ready_.notify_all();
    wanted_.notify_all();
    if (starter_) starter_->join();
    // The starter is gone: nothing adds to threads_ any more.
    for (WorkerThread& thread : threads_) thread.join();
    threads_.clear();
}

}  // namespace trawler
