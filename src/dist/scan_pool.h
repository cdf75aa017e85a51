#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "search/match/chunk_scanner.h"
#include "search/match/matcher.h"

namespace trawler::dist {

// Scans a batch of files on several threads at once, the calling thread one
// of them, and returns when every file of the batch is answered: a rank's
// cores read its files while the walk stays on one thread, the one that
// talks to the other ranks. Each thread has a scanner (and read buffer) of
// its own; the matcher is shared.
class ScanPool {
  public:
    // threads: how many scan at once, the caller included (at least 1). Once
    // stop is set (if given), scans under way give up.
    ScanPool(const Matcher& matcher, unsigned threads, const std::atomic<bool>* stop);
    ~ScanPool();
    ScanPool(const ScanPool&) = delete;
    ScanPool& operator=(const ScanPool&) = delete;

    // results[i] answers paths[i] (see ChunkScanner::scanPath).
    void scan(const std::vector<std::string>& paths, std::vector<ScanResult>& results);

    std::size_t patternSize() const { return scanners_.front()->patternSize(); }

  private:
    void helper(std::size_t slot);
    void scanShare(std::size_t slot);

    const std::atomic<bool>* stop_;
    std::vector<std::unique_ptr<ChunkScanner>> scanners_;  // the caller's first
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    // Helpers wanted for the batch under way and not yet on it, and helpers
    // on it not yet done: a small batch wakes only as many as it can use.
    std::size_t wanted_ = 0;   // guarded by mutex_
    std::size_t helping_ = 0;  // guarded by mutex_
    bool quit_ = false;        // guarded by mutex_
    const std::vector<std::string>* paths_ = nullptr;
    std::vector<ScanResult>* results_ = nullptr;
    std::atomic<std::size_t> next_{0};
    std::vector<std::thread> helpers_;  // last: they start once the rest is set
};

}  // namespace trawler::dist
