#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "search/engine/listed_tree.h"

namespace trawler {

// Hands out the work of a search in walk order, within a memory budget.
//
// The rules, all of them here:
// 1. Order. Of the work that may run, the earliest in walk order goes first:
//    parts of split files (the writer waits for such a file whole), then the
//    earliest of the pending scans and listings. So the work the writer waits
//    on next is never queued behind work further ahead.
// 2. Budget. What is listed and not yet written is charged to a budget, in
//    bytes and in directories; the writer frees it as it writes. Scans add
//    nothing to it and may always run. While the budget is spent, a listing may
//    start or go on only if the writer waits for that very directory; other
//    listings wait until the writer has freed enough.
// 3. Pieces. A directory is published a segment at a time, so a huge one is
//    scanned and written while it is listed, and its listing pauses (rule 2)
//    between segments. A paused lister helps with other work meanwhile, since
//    its directory stream is private to its thread.
// 4. Progress. The writer waits on one thing at a time, and names it here: that
//    directory may always be listed, and any file may always be scanned, so the
//    writer can always move on and free budget. Waits are woken by every change
//    that can let work run, and time out besides, so no wake-up can be lost.
//
// Whatever is published here wakes whoever waits for it: the workers, and the
// writer when it waits for exactly that, which then writes on the publishing
// thread; no thread is woken just to write a line.
class Scheduler {
  public:
    struct Budget {
        std::size_t bytes = std::size_t{32} << 20;
        std::size_t directories = 100000;
    };

    struct Task {
        enum class Kind : std::uint8_t { List, Scan, Part };
        Kind kind = Kind::List;
        DirNode* dir = nullptr;      // List: the directory; Scan: the one holding the files
        Segment* segment = nullptr;  // Scan: where the files are
        std::uint32_t first = 0;     // Scan: the range of segment->scans to scan
        std::uint32_t count = 0;
        Entry* entry = nullptr;  // Part: the file
        std::uint32_t part = 0;
    };

    // wakeWriter is called, on the publishing thread, when what the writer
    // waits for is published.
    Scheduler(Budget budget, std::function<void()> wakeWriter);
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The first task: listing the root.
    void start(DirNode* root);

    // Appends a listed segment to its directory and publishes it, charging it
    // to the budget; last marks the end of the listing. Given own, the first
    // batch of its files to scan is handed back there instead of queued (true
    // then), for the lister to scan while the directory is open on its thread
    // and the entries are in its cache.
    bool publish(DirNode& dir, std::unique_ptr<Segment> segment, bool last, Task* own = nullptr);
    // Publishes a file's outcome; the last touch of the entry by a worker.
    void settle(Entry& entry, EntryState state);
    // The same for files settled in a run, such as one task's: each outcome is
    // stored as it comes, and the writer is told once, by settled with the
    // entries (in one array) settled since the last call. Until then the writer
    // may be left waiting for any of them, so a thread settling quietly calls
    // settled before anything that may take long.
    static void settleQuietly(Entry& entry, EntryState state) {
        entry.state.store(state, std::memory_order_release);
    }
    void settled(const Entry* first, const Entry* last);
    void pushParts(const std::vector<Task>& parts);

    // The next task to run; false once stopped.
    bool next(Task& task);
    // The next task if one may run now, without waiting.
    bool tryNext(Task& task);

    enum class Turn { Continue, Run, Stop };
    // For a lister paused between segments of dir: Continue once it may go on
    // listing, Run with a task to do meanwhile, or Stop.
    Turn whilePaused(const DirNode* dir, Task& task);

    // The writer's side. It names what it waits for (rule 4), then looks again
    // whether it is ready: publishers store before they look at what is
    // awaited, so one of the two always sees the other.
    void await(const DirNode& dir);
    void await(const Entry& entry);
    // Frees the written front segment of a directory, and its charge.
    void written(DirNode& dir);

    // What is listed ahead of the writer, as charged to the budget.
    ListedTree::Charge listedAhead() const { return {bytes_.load(), directories_.load()}; }

    void stop();

    // Takes back listings not yet started, for another to walk: up to half of
    // the shallowest waiting (they hold the most below them), the last in
    // walk order first, and only while more than keep wait: what the workers
    // here would start at once stays, so a chain of single directories is
    // not handed on at every level. Nobody lists them here then: the caller
    // publishes each (empty) for the writer to pass over.
    // Directories set aside (see canWithdraw) come first, all of them.
    std::vector<DirNode*> withdraw(std::size_t keep);
    // Whether withdraw would give anything. If not, the next listing that
    // finds three directories or more sets the later half of them aside
    // for withdraw, before any worker could start them; one the writer
    // comes to first is listed here after all.
    bool canWithdraw(std::size_t keep);

  private:
    // What the writer waits for: a directory's listing, or a file's outcome.
    class Awaited {
      public:
        void set(const DirNode& dir) { what_.store(&dir); }
        void set(const Entry& entry) { what_.store(&entry); }
        bool is(const DirNode& dir) const { return what_.load() == &dir; }
        bool is(const Entry& entry) const { return what_.load() == &entry; }
        // Whether it is an entry from first to last, of one array.
        bool within(const Entry* first, const Entry* last) const {
            const auto what = reinterpret_cast<std::uintptr_t>(what_.load());
            return what >= reinterpret_cast<std::uintptr_t>(first) &&
                   what <= reinterpret_cast<std::uintptr_t>(last);
        }

      private:
        // A directory and an entry are never one object, so one address says which.
        std::atomic<const void*> what_{nullptr};
    };

    static constexpr std::uint32_t kScanBatch = 64;
    static constexpr std::chrono::milliseconds kWaitLimit{50};
    static constexpr int kLockSpins = 200;

    struct ScanLater {
        bool operator()(const DirNode* a, const DirNode* b) const;
    };
    struct ListLater {
        bool operator()(const DirNode* a, const DirNode* b) const;
    };

    std::unique_lock<std::mutex> locked();  // mutex_, spinning a little before sleeping
    bool spent() const;
    bool mayList(const DirNode* dir) const;  // rule 2
    bool take(Task& task);                   // with mutex_ held
    void takeScans(Task& task);
    void release(ListedTree::Charge charge);
    void wakeAll();
    void wait(std::unique_lock<std::mutex>& lock);  // bounded by kWaitLimit

    const Budget budget_;
    const std::function<void()> wakeWriter_;
    Awaited awaited_;
    std::atomic<std::size_t> bytes_{0};
    std::atomic<std::size_t> directories_{0};
    std::atomic<unsigned> waiting_{0};

    std::mutex mutex_;
    std::condition_variable ready_;
    // All guarded by mutex_.
    std::deque<Task> parts_;
    std::vector<DirNode*> scans_;     // a heap, earliest first: directories with files to hand out
    std::vector<DirNode*> listings_;  // a heap, earliest first: directories to list
    DirNode* root_ = nullptr;         // to be listed first
    bool stopped_ = false;
    std::vector<DirNode*> aside_;        // listings set aside for withdraw
    bool setAside_ = false;              // whether the next listing is to set some aside
    std::atomic<bool> hasAside_{false};  // aside_ is not empty (read without the lock)
};

}  // namespace trawler
