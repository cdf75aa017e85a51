#include "search/engine/scheduler.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace trawler {

namespace {
// A pause between tries, which also lets a sibling hardware thread run.
void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

WalkPosition scanPosition(const DirNode* dir) {
    const Segment* segment = dir->scanSegment;
    return {dir, segment->base + segment->scans[dir->scanNext]};
}
WalkPosition listPosition(const DirNode* dir) { return {dir->parent, dir->index}; }
}  // namespace

// Heap orders: the top is the earliest, so "less" means later in the walk.
bool Scheduler::ScanLater::operator()(const DirNode* a, const DirNode* b) const {
    return walksBefore(scanPosition(b), scanPosition(a));
}
bool Scheduler::ListLater::operator()(const DirNode* a, const DirNode* b) const {
    return walksBefore(listPosition(b), listPosition(a));
}

// The lock is held for a few heap operations at a time, far less than a
// thread takes to fall asleep and be woken again: one that finds it taken
// tries again for a moment before it sleeps.
std::unique_lock<std::mutex> Scheduler::locked() {
    for (int tries = 0; tries < kLockSpins; ++tries) {
        if (mutex_.try_lock()) return std::unique_lock(mutex_, std::adopt_lock);
        relax();
    }
    return std::unique_lock(mutex_);
}

Scheduler::Scheduler(Budget budget, std::function<void()> wakeWriter)
    : budget_(budget), wakeWriter_(std::move(wakeWriter)) {}

void Scheduler::start(DirNode* root) {
    {
        const std::unique_lock lock = locked();
        root_ = root;
    }
    ready_.notify_one();
}

bool Scheduler::publish(DirNode& dir, std::unique_ptr<Segment> segment, bool last, Task* own) {
    Segment* added = segment.get();
    added->bytes = segmentBytes(*added);
    std::size_t tasks = 0;  // made ready by this segment
    bool owned = false;
    {
        const std::unique_lock lock = locked();
        // A scan cursor with nothing left to hand out stands at the end of the
        // tail: it moves on to the new segment before the writer can see (and
        // free) the old one.
        const bool hadScans =
            dir.scanSegment != nullptr && dir.scanNext < dir.scanSegment->scans.size();
        if (!hadScans) {
            dir.scanSegment = added;
            dir.scanNext = 0;
            if (own != nullptr && !added->scans.empty()) {
                const auto count = static_cast<std::uint32_t>(
                    std::min<std::size_t>(added->scans.size(), kScanBatch));
                *own = {Task::Kind::Scan, &dir, added, 0, count, nullptr, 0};
                dir.scanNext = count;
                owned = true;
            }
            if (dir.scanNext < added->scans.size()) {
                tasks += (added->scans.size() - dir.scanNext + kScanBatch - 1) / kScanBatch;
                scans_.push_back(&dir);
                std::push_heap(scans_.begin(), scans_.end(), ScanLater{});
            }
        }
        // Asked to set some aside: the later of the directories found, the
        // first two always kept, so a chain is never handed on.
        std::size_t found = 0;
        if (setAside_) {
            for (std::size_t i = 0; i < added->count; ++i) found += added->entries[i].dir ? 1 : 0;
        }
        std::size_t keep = found >= 3 ? found - (found - 1) / 2 : SIZE_MAX;
        for (std::size_t i = 0; i < added->count; ++i) {
            if (DirNode* child = added->entries[i].dir.get()) {
                ++added->directories;
                if (keep == 0) {
                    aside_.push_back(child);
                    continue;
                }
                --keep;
                listings_.push_back(child);
                std::push_heap(listings_.begin(), listings_.end(), ListLater{});
                ++tasks;
            }
        }
        if (!aside_.empty()) {
            setAside_ = false;
            hasAside_.store(true);
        }
        bytes_.fetch_add(added->bytes);
        directories_.fetch_add(added->directories);
        ListedTree::append(dir, std::move(segment), last);
    }
    // The lister of a last segment takes work next: one task (one directory
    // to list, or one batch of files to scan) it takes itself,
    // rather than wake another worker for it and go to sleep, a hand-over per
    // directory in a deep chain. One it was handed counts as that one.
    if (waiting_.load() > 0 && (!last || tasks > (owned ? 0 : 1))) ready_.notify_one();
    if (awaited_.is(dir)) wakeWriter_();
    return owned;
}

void Scheduler::settle(Entry& entry, EntryState state) {
    // The writer may free the entry once it sees this.
    entry.state.store(state);
    if (awaited_.is(entry)) wakeWriter_();
}

void Scheduler::settled(const Entry* first, const Entry* last) {
    // Pairs with the writer naming what it awaits before it looks again (see
    // await): either it sees the outcomes stored before this fence, or this
    // sees what it awaits.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (awaited_.within(first, last)) wakeWriter_();
}

void Scheduler::pushParts(const std::vector<Task>& parts) {
    {
        const std::unique_lock lock = locked();
        parts_.insert(parts_.end(), parts.begin(), parts.end());
    }
    if (waiting_.load() > 0) ready_.notify_one();
}

bool Scheduler::spent() const {
    return bytes_.load() >= budget_.bytes || directories_.load() >= budget_.directories;
}

bool Scheduler::mayList(const DirNode* dir) const { return !spent() || awaited_.is(*dir); }

void Scheduler::takeScans(Task& task) {
    std::pop_heap(scans_.begin(), scans_.end(), ScanLater{});
    DirNode* dir = scans_.back();
    scans_.pop_back();
    Segment* segment = dir->scanSegment;
    const std::size_t left = segment->scans.size() - dir->scanNext;
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(left, kScanBatch));
    task = {Task::Kind::Scan, dir, segment, static_cast<std::uint32_t>(dir->scanNext), count,
            nullptr,          0};
    dir->scanNext += count;
    // Past segments with nothing to scan, while the directory has more.
    while (dir->scanNext == segment->scans.size() && segment->nextOwned) {
        segment = segment->nextOwned.get();
        dir->scanSegment = segment;
        dir->scanNext = 0;
    }
    if (dir->scanNext < segment->scans.size()) {
        scans_.push_back(dir);
        std::push_heap(scans_.begin(), scans_.end(), ScanLater{});
    }
}

bool Scheduler::take(Task& task) {
    if (root_ != nullptr) {
        task = {Task::Kind::List, std::exchange(root_, nullptr), nullptr, 0, 0, nullptr, 0};
        return true;
    }
    if (!parts_.empty()) {
        task = parts_.front();
        parts_.pop_front();
        return true;
    }
    const bool mayListFront = !listings_.empty() && mayList(listings_.front());
    if (!scans_.empty() && (!mayListFront || walksBefore(scanPosition(scans_.front()),
                                                         listPosition(listings_.front())))) {
        takeScans(task);
        return true;
    }
    if (mayListFront) {
        std::pop_heap(listings_.begin(), listings_.end(), ListLater{});
        task = {Task::Kind::List, listings_.back(), nullptr, 0, 0, nullptr, 0};
        listings_.pop_back();
        return true;
    }
    return false;
}

void Scheduler::wait(std::unique_lock<std::mutex>& lock) {
    if (!stopped_) ready_.wait_for(lock, kWaitLimit);
}

bool Scheduler::tryNext(Task& task) {
    const std::unique_lock lock = locked();
    return !stopped_ && take(task);
}

bool Scheduler::next(Task& task) {
    std::unique_lock lock = locked();
    for (;;) {
        if (stopped_) return false;
        if (take(task)) break;
        // Counted as waiting before the last look, so a writer that changes
        // what may run either sees the count or is seen by that look.
        waiting_.fetch_add(1);
        const bool taken = take(task);
        if (!taken) wait(lock);
        waiting_.fetch_sub(1);
        if (taken) break;
    }
    // Each woken worker wakes the next while work is left, rather than every
    // publication waking them all.
    if (waiting_.load() > 0 && (!parts_.empty() || !scans_.empty() || !listings_.empty())) {
        lock.unlock();
        ready_.notify_one();
    }
    return true;
}

Scheduler::Turn Scheduler::whilePaused(const DirNode* dir, Task& task) {
    std::unique_lock lock = locked();
    for (;;) {
        if (stopped_) return Turn::Stop;
        if (mayList(dir)) return Turn::Continue;
        if (take(task)) return Turn::Run;
        waiting_.fetch_add(1);
        Turn turn = Turn::Stop;
        bool decided = true;
        if (mayList(dir)) {
            turn = Turn::Continue;
        } else if (take(task)) {
            turn = Turn::Run;
        } else {
            decided = false;
            wait(lock);
        }
        waiting_.fetch_sub(1);
        if (decided) return turn;
    }
}

void Scheduler::release(ListedTree::Charge charge) {
    const bool wasSpent = spent();
    bytes_.fetch_sub(charge.bytes);
    directories_.fetch_sub(charge.directories);
    if (wasSpent && !spent() && waiting_.load() > 0) wakeAll();
}

void Scheduler::written(DirNode& dir) { release(ListedTree::freeFront(dir)); }

void Scheduler::await(const DirNode& dir) {
    awaited_.set(dir);
    // Set aside and not taken yet: the writer needs it first (rule 4).
    if (hasAside_.load()) {
        const std::unique_lock lock = locked();
        if (const auto at = std::find(aside_.begin(), aside_.end(), &dir); at != aside_.end()) {
            listings_.push_back(*at);
            std::push_heap(listings_.begin(), listings_.end(), ListLater{});
            aside_.erase(at);
            hasAside_.store(!aside_.empty());
            ready_.notify_one();
        }
    }
    // While the budget is spent, only this listing may run: a lister paused on
    // it, or a worker that would take it, must hear of it.
    if (spent() && waiting_.load() > 0) wakeAll();
}

void Scheduler::await(const Entry& entry) { awaited_.set(entry); }

void Scheduler::wakeAll() {
    {
        const std::unique_lock lock = locked();
    }  // a waiter between its last look and its wait has waited
    ready_.notify_all();
}

void Scheduler::stop() {
    {
        const std::unique_lock lock = locked();
        stopped_ = true;
    }
    ready_.notify_all();
}

}  // namespace trawler

namespace trawler {

bool Scheduler::canWithdraw(std::size_t keep) {
    const std::unique_lock lock = locked();
    if (stopped_) return false;
    if (!aside_.empty() || listings_.size() > keep) return true;
    setAside_ = true;
    return false;
}

std::vector<DirNode*> Scheduler::withdraw(std::size_t keep) {
    std::vector<DirNode*> taken;
    const std::unique_lock lock = locked();
    if (stopped_) return taken;
    if (!aside_.empty()) {
        hasAside_.store(false);
        setAside_ = false;
        return std::exchange(aside_, {});
    }
    if (listings_.size() <= keep) return taken;
    std::uint32_t shallowest = UINT32_MAX;
    for (const DirNode* dir : listings_) shallowest = std::min(shallowest, dir->depth);
    std::vector<DirNode*> kept;
    kept.reserve(listings_.size());
    for (DirNode* dir : listings_) (dir->depth == shallowest ? taken : kept).push_back(dir);
    std::sort(taken.begin(), taken.end(), [](const DirNode* a, const DirNode* b) {
        return walksBefore(listPosition(b), listPosition(a));
    });
    // The earlier half stays, the writer nearer to it.
    const std::size_t give = (taken.size() + 1) / 2;
    kept.insert(kept.end(), taken.begin() + static_cast<std::ptrdiff_t>(give), taken.end());
    taken.resize(give);
    listings_ = std::move(kept);
    std::make_heap(listings_.begin(), listings_.end(), ListLater{});
    return taken;
}

}  // namespace trawler
