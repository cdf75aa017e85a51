/*
 * Runs file scans on helper threads and hands the results back to one caller, in whatever order
 * they finish, matched by ticket. Jobs and results pass through two queues under one mutex, while
 * pending_ belongs to the caller and needs no lock. With one thread there are no helpers, and
 * submit scans the file before it returns.
 */
#include "dist/scan_pool.h"

#include <algorithm>
#include <utility>

namespace trawler::dist {

ScanPool::ScanPool(const Matcher& matcher, unsigned threads, const std::atomic<bool>* stop)
    : stop_(stop) {
    threads = std::max(threads, 1U);
    for (unsigned i = 0; i < threads; ++i) {
        scanners_.push_back(std::make_unique<ChunkScanner>(matcher));
    }
    if (threads == 1) return;
    for (unsigned i = 0; i < threads; ++i) helpers_.emplace_back([this, i] { helper(i); });
}

ScanPool::~ScanPool() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    work_.notify_all();
    // A helper in the middle of a scan ends that scan first, so this can block.
    for (std::thread& thread : helpers_) thread.join();
}

void ScanPool::helper(std::size_t slot) {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++sleepingHelpers_;
            work_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
            --sleepingHelpers_;
            if (quit_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        ScanResult result = scanners_[slot]->scanPath(job.path, stop_);
        bool wake = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_.push_back({job.ticket, result});
            // Read under the lock that published the result: a caller not yet waiting finds done_
            // filled when it tests its condition, so leaving out the notify loses no wake-up.
            wake = callerWaits_;
        }
        if (wake) finished_.notify_one();
    }
}

void ScanPool::submit(std::uint64_t ticket, std::string path) {
    ++pending_;
    if (helpers_.empty()) {
        ScanResult result = scanners_.front()->scanPath(path, stop_);
        const std::lock_guard<std::mutex> lock(mutex_);
        done_.push_back({ticket, result});
        return;
    }
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back({ticket, std::move(path)});
        wake = sleepingHelpers_ > 0;
    }
    if (wake) work_.notify_one();
}

void ScanPool::collect(std::vector<Done>& done, bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    // With nothing pending no result could ever arrive, and the wait would not end.
    if (wait && pending_ > 0) {
        callerWaits_ = true;
        finished_.wait(lock, [this] { return !done_.empty(); });
        callerWaits_ = false;
    }
    pending_ -= done_.size();
    done.insert(done.end(), done_.begin(), done_.end());
    done_.clear();
}

}  // namespace trawler::dist
