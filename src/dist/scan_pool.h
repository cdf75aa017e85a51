#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "search/match/chunk_scanner.h"
#include "search/match/matcher.h"

namespace trawler::dist {

// Scans files on threads of its own while the walk goes on, on the thread
// that talks to the other ranks: a rank's cores read its files, and one
// large file holds up nothing but itself. Each thread has a scanner (and
// read buffer) of its own; the matcher is shared. Without threads (1),
// each file is scanned as it is submitted.
class ScanPool {
  public:
    struct Done {
        std::uint64_t ticket;
        ScanResult result;
    };

    // threads: how many scan at once (at least 1). Once stop is set (if
    // given), scans under way give up.
    ScanPool(const Matcher& matcher, unsigned threads, const std::atomic<bool>* stop);
    ~ScanPool();  // scans not started are dropped
    ScanPool(const ScanPool&) = delete;
    ScanPool& operator=(const ScanPool&) = delete;

    // Queues a file's scan (see ChunkScanner::scanPath) under a ticket of the caller's.
    void submit(std::uint64_t ticket, std::string path);
    // Appends the scans finished since the last call; with wait, first waits
    // until at least one is, if any is still to come.
    void collect(std::vector<Done>& done, bool wait);
    // Submitted and not yet collected.
    std::size_t pending() const { return pending_; }
    // How many a caller may keep submitted at once to keep every thread busy.
    std::size_t depth() const { return 4 * std::max<std::size_t>(helpers_.size(), 1); }

    std::size_t patternSize() const { return scanners_.front()->patternSize(); }

  private:
    struct Job {
        std::uint64_t ticket;
        std::string path;
    };
    void helper(std::size_t slot);

    const std::atomic<bool>* stop_;
    std::vector<std::unique_ptr<ChunkScanner>> scanners_;
    std::size_t pending_ = 0;  // the caller's only
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable finished_;
    std::deque<Job> jobs_;    // guarded by mutex_
    std::vector<Done> done_;  // guarded by mutex_
    bool quit_ = false;       // guarded by mutex_
    // Who sleeps, so that nobody is woken who is not waiting (guarded by mutex_).
    std::size_t sleepingHelpers_ = 0;
    bool callerWaits_ = false;
    std::vector<std::thread> helpers_;  // last: they start once the rest is set
};

}  // namespace trawler::dist
