#include "dist/scan_pool.h"

#include <algorithm>

namespace trawler::dist {

ScanPool::ScanPool(const Matcher& matcher, unsigned threads, const std::atomic<bool>* stop)
    : stop_(stop) {
    threads = std::max(threads, 1U);
    for (unsigned i = 0; i < threads; ++i)
        scanners_.push_back(std::make_unique<ChunkScanner>(matcher));
    for (unsigned i = 1; i < threads; ++i) helpers_.emplace_back([this, i] { helper(i); });
}

ScanPool::~ScanPool() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : helpers_) thread.join();
}

void ScanPool::scanShare(std::size_t slot) {
    const std::vector<std::string>& paths = *paths_;
    std::vector<ScanResult>& results = *results_;
    for (std::size_t i = next_.fetch_add(1); i < paths.size(); i = next_.fetch_add(1)) {
        results[i] = scanners_[slot]->scanPath(paths[i], stop_);
    }
}

void ScanPool::helper(std::size_t slot) {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return quit_ || wanted_ > 0; });
            if (quit_) return;
            --wanted_;
        }
        scanShare(slot);
        const std::lock_guard<std::mutex> lock(mutex_);
        if (--helping_ == 0) done_.notify_one();
    }
}

void ScanPool::scan(const std::vector<std::string>& paths, std::vector<ScanResult>& results) {
    results.assign(paths.size(), ScanResult{});
    if (paths.empty()) return;
    // One file, or no helpers: not worth waking anyone.
    if (helpers_.empty() || paths.size() == 1) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            results[i] = scanners_.front()->scanPath(paths[i], stop_);
        }
        return;
    }
    const std::size_t wanted = std::min(helpers_.size(), paths.size() - 1);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        paths_ = &paths;
        results_ = &results;
        next_.store(0);
        wanted_ = wanted;
        helping_ = wanted;
    }
    for (std::size_t i = 0; i < wanted; ++i) wake_.notify_one();
    scanShare(0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return helping_ == 0; });
}

}  // namespace trawler::dist
