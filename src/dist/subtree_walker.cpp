#include "dist/subtree_walker.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "search/engine/listed_tree.h"
#include "search/engine/listing.h"
#include "search/engine/read_pool.h"
#include "search/engine/scheduler.h"
#include "search/engine/walk_cursor.h"
#include "search/engine/worker_scanner.h"
#include "search/engine/worker_thread.h"
#include "search/system/path_rules.h"
#include "search/system/platform.h"

namespace trawler::dist {

namespace {

// Records given by one step at most: the rank reports between steps, so
// neither its report nor rank 0's reading of it grows with a directory.
constexpr std::size_t kStepRecords = 512;
// How long a step waits for the walk when nothing is ready: short, since the
// rank must answer the others meanwhile.
constexpr auto kStepWait = std::chrono::milliseconds(1);
// Files at least this large are scanned in parts by several threads.
constexpr std::uint64_t kSplitThreshold = std::uint64_t{16} << 20;
// Entries per published segment, as the engine lists them.
constexpr std::size_t kSegmentEntries = 4096;

const std::atomic<bool> kNeverStopped{false};

}  // namespace

// One handed-over directory's walk: the engine's listed tree, scheduler and
// threads, and the replay of the walk over what they listed and scanned.
class SubtreeWalker::Run {
  public:
    Run(const SubtreeWalker& owner, FileSystemIds& ids, WorkItem item)
        : owner_(owner),
          ids_(ids),
          item_(std::move(item)),
          scheduler_(Scheduler::Budget{}, [this] { kick(); }),
          reads_(owner.readThreads_, kReadStack,
                 [this](ReadPool& pool, unsigned index) { read(pool, index); }),
          scans_{scheduler_,         tree_,           owner.own_,
                 owner.workers_,     kSplitThreshold, reads_,
                 owner.descriptors_, owner.hooks_,    nullptr},
          listings_{scheduler_,
                    tree_,
                    owner.own_,
                    owner.matcher_.matchesEverything(),
                    owner.stop_ != nullptr ? *owner.stop_ : kNeverStopped,
                    kSegmentEntries,
                    owner.rules_,
                    !owner.descriptors_.keepListing,
                    nullptr},
          cursor_(scheduler_, tree_.root()) {
        // The directories above: one look-up for each listing, however deep.
        // Their devices came as the sender's (see FileSystemIds).
        for (const Ancestor* up = item_.ancestors.get(); up != nullptr; up = up->parent.get()) {
            if (const auto device = ids_.local(up->identity.device, up->canonical)) {
                above_.emplace(FileIdentity{*device, up->identity.inode},
                               up->canonical);  // the nearest kept
            }
        }
        if (item_.hasParent) {
            // The parent is the nearest ancestor; one out of reach here shares no device.
            const auto device = item_.ancestors
                                    ? ids_.local(item_.parentDevice, item_.ancestors->canonical)
                                    : std::nullopt;
            place_.parent = {device.value_or(UINT64_MAX), item_.parentShortReadEndsFile};
            place_.walked = item_.walked;
            place_.above = [this](const FileIdentity& id, std::string& canonical) {
                const auto found = above_.find(id);
                if (found == above_.end()) return false;
                canonical = found->second;
                return true;
            };
            listings_.rootPlace = &place_;
        }
        tree_.setRoot(item_.walked, item_.canonical);
        tree_.root().depth = item_.depth;
        if (!owner.descriptors_.workable()) {
            failure_ = std::make_exception_ptr(std::runtime_error(
                "too few file descriptors (limit " + std::to_string(owner.descriptors_.limit) +
                ", at least " + std::to_string(owner.descriptors_.needed) + " needed)"));
            return;
        }
    }

    ~Run() {
        scheduler_.stop();
        for (WorkerThread& worker : workers_) worker.join();
        workers_.clear();
        reads_.stop();
    }

    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Whether the walk is written through.
    bool step(std::vector<Record>& records) {
        if (!started_) launch();
        {
            std::lock_guard lock(wakeMutex_);
            kicked_ = false;
            if (failure_) std::rethrow_exception(failure_);
        }
        const std::size_t limit = records.size() + kStepRecords;
        if (!advance(records, limit) && !cursor_.over()) {
            // Nothing was ready: wait until what the replay waits for is published.
            std::unique_lock lock(wakeMutex_);
            woken_.wait_for(lock, kStepWait, [this] { return kicked_ || failure_; });
            if (failure_) std::rethrow_exception(failure_);
            lock.unlock();
            advance(records, limit);
        }
        return cursor_.over();
    }

    bool canGive() { return scheduler_.canWithdraw(owner_.workers_); }

    std::vector<WorkItem> give() {
        std::vector<WorkItem> given;
        for (DirNode* dir : scheduler_.withdraw(owner_.workers_)) {
            given.push_back(handOver(*dir));
            // Nothing to list here: the replay passes over it.
            auto empty = std::make_unique<Segment>();
            empty->entries = std::make_unique<Entry[]>(0);
            scheduler_.publish(*dir, std::move(empty), true);
        }
        return given;
    }

    WalkKey watermark() const { return keyOf(cursor_.position()); }

    std::string current() const {
        std::string path;
        if (!cursor_.over())
            tree_.directoryPath(cursor_.directory(), ListedTree::Route::Canonical, path);
        return path;
    }

  private:
    // The threads start at the first step, so that a rank asked for work
    // before then sets directories aside from the first listing on.
    void launch() {
        started_ = true;
        if (failure_) return;
        scheduler_.start(&tree_.root());
        try {
            for (unsigned i = 0; i < owner_.workers_; ++i) {
                workers_.emplace_back(
                    [this] {
                        detachDescriptorTable();
                        guarded([this] { work(); });
                    },
                    kWorkerStack);
            }
        } catch (const std::system_error&) {
            // As in the engine: the walk goes on with the threads that started.
            if (workers_.empty()) fail(std::current_exception());
        }
    }

    // The key of entry index of the deepest directory the replay is in.
    WalkKey keyOf(std::size_t index) const {
        WalkKey key = item_.key;
        const std::size_t depth = cursor_.depth();
        key.reserve(key.size() + depth);
        for (std::size_t i = 0; i + 1 < depth; ++i) {
            key.push_back(static_cast<std::uint32_t>(cursor_.entered(i)));
        }
        key.push_back(static_cast<std::uint32_t>(index));
        return key;
    }

    template <typename Body>
    void guarded(Body body) {
        try {
            body();
        } catch (...) {
            fail(std::current_exception());
        }
    }

    void fail(const std::exception_ptr& failure) {
        {
            std::lock_guard lock(wakeMutex_);
            if (!failure_) failure_ = failure;
        }
        scheduler_.stop();
        woken_.notify_one();
    }

    // What the replay waits for was published.
    void kick() {
        {
            std::lock_guard lock(wakeMutex_);
            kicked_ = true;
        }
        woken_.notify_one();
    }

    bool cancelled() const { return listings_.cancelled.load(std::memory_order_relaxed); }

    void work() {
        WorkerScanner scanner(scans_, owner_.matcher_, ChunkScanner::kChunkSize, nullptr);
        ListingPlace place;
        ListingHelper run = [&](const Scheduler::Task& task) {
            if (cancelled()) return;
            switch (task.kind) {
                case Scheduler::Task::Kind::List:
                    listDirectory(*task.dir, listings_, place, run);
                    break;
                case Scheduler::Task::Kind::Scan:
                    scanner.scanFiles(task);
                    break;
                case Scheduler::Task::Kind::Part:
                    scanner.scanPart(*task.entry, task.part);
                    break;
            }
        };
        Scheduler::Task task;
        while (scheduler_.next(task)) run(task);
    }

    void read(ReadPool& pool, unsigned /*index*/) {
        detachDescriptorTable();
        guarded([&] {
            WorkerScanner scanner(scans_, owner_.matcher_, ChunkScanner::kChunkSize, nullptr);
            ReadPool::Batch batch;
            while (pool.take(batch)) {
                if (cancelled()) continue;
                scanner.readWaiting(batch);
            }
        });
    }

    // Replays the walk as far as it is ready, up to limit records; whether
    // it moved at all.
    bool advance(std::vector<Record>& records, std::size_t limit) {
        return cursor_.advance([&](const ListedFile& listed, std::size_t index) {
            const Entry& entry = *listed.entry;
            if (entry.kind == WalkEntry::Kind::Failed) {
                records.push_back({keyOf(index), Record::Kind::Warning, entry.warning->subject,
                                   entry.warning->message});
            } else {
                file(listed, index, records);
            }
            return records.size() < limit;
        });
    }

    // A file's warning, then its answer; the results file is left to rank
    // 0's writer, which scans it at its turn.
    void file(const ListedFile& listed, std::size_t index, std::vector<Record>& records) {
        const Entry& entry = *listed.entry;
        const EntryState state = entry.state.load();
        if (entry.warning) {
            records.push_back({keyOf(index), Record::Kind::Warning, entry.warning->subject,
                               entry.warning->message});
        }
        if (state != EntryState::Match && state != EntryState::WriterScans) return;
        const Record::Kind kind =
            state == EntryState::Match ? Record::Kind::Match : Record::Kind::OwnFile;
        records.push_back({keyOf(index), kind, path(listed), {}});
    }

    std::string path(const ListedFile& listed) {
        const std::string_view name(entryName(*listed.segment, *listed.entry),
                                    listed.entry->nameSize);
        if (listed.entry->wholePath) return std::string(name);
        if (dirPathOf_ != listed.dir->serial) {
            tree_.directoryPath(*listed.dir, ListedTree::Route::Canonical, dirPath_);
            dirPathOf_ = listed.dir->serial;
        }
        std::string path = dirPath_;
        appendName(path, name);
        return path;
    }

    // A directory listed and not entered, as another rank walks it: where it
    // was met, its file system's and its ancestors', nearest first.
    WorkItem handOver(const DirNode& dir) const {
        WorkItem item;
        std::vector<const DirNode*> down;
        for (const DirNode* up = dir.parent; up != nullptr; up = up->parent) down.push_back(up);
        std::reverse(down.begin(), down.end());
        // The ancestors' canonical paths, each from its parent's: linear in the depth.
        AncestorChain chain = item_.ancestors;
        std::string canonical;
        for (const DirNode* node : down) {
            if (node->canonical) {
                canonical = *node->canonical;
            } else {
                appendName(canonical, node->name);
            }
            const FileIdentity sent{ids_.portable(node->identity.device, canonical),
                                    node->identity.inode};
            chain = std::make_shared<const Ancestor>(Ancestor{sent, canonical, chain});
        }
        item.key = item_.key;
        for (std::size_t i = 1; i < down.size(); ++i) {
            item.key.push_back(static_cast<std::uint32_t>(down[i]->index));
        }
        item.key.push_back(static_cast<std::uint32_t>(dir.index));
        item.walked = canonical;
        appendName(item.walked, dir.name);
        item.canonical = dir.canonical ? *dir.canonical : item.walked;
        item.depth = dir.depth;
        item.hasParent = true;
        item.parentDevice = chain->identity.device;  // the parent's, as sent
        item.parentShortReadEndsFile = dir.parent->shortReadEndsFile;
        item.ancestors = std::move(chain);
        return item;
    }

    const SubtreeWalker& owner_;
    FileSystemIds& ids_;
    WorkItem item_;
    std::unordered_map<FileIdentity, std::string, FileIdentityHash> above_;
    RootPlace place_;
    ListedTree tree_;  // outlives every thread of the run
    Scheduler scheduler_;
    ReadPool reads_;
    WorkerScanner::Shared scans_;
    ListingContext listings_;
    std::vector<WorkerThread> workers_;
    // The replay's, on the rank's own thread.
    WalkCursor cursor_;
    // The canonical path of the directory of the last file given, built once
    // for all its files, and that directory's serial (0 for none): unique in
    // the run, unlike the address of a directory freed since.
    std::string dirPath_;
    std::uint64_t dirPathOf_ = 0;
    // How the threads reach the replay: what it waits for was published, or
    // the walk failed.
    std::mutex wakeMutex_;
    std::condition_variable woken_;
    bool started_ = false;
    bool kicked_ = false;         // guarded by wakeMutex_
    std::exception_ptr failure_;  // guarded by wakeMutex_
};

SubtreeWalker::SubtreeWalker(const WalkRules& rules, const Matcher& matcher, const OwnResults& own,
                             const std::atomic<bool>* stop, unsigned threads)
    : rules_(rules), matcher_(matcher), own_(own), stop_(stop), workers_(std::max(threads, 1U)) {
    rules_.compile();
    // Threads for reads that wait on the disk, started only once reads do,
    // as many as the engine takes.
    constexpr std::size_t kReadBuffers = std::size_t{64} << 20;
    readThreads_ = static_cast<unsigned>(std::clamp<std::size_t>(
        kReadBuffers / (2 * std::max<std::size_t>(matcher.size(), 1)), 1, 48));
    if (const std::uint64_t space = addressSpaceLimit(); space != UINT64_MAX) {
        const std::uint64_t each = kReadStack + 2 * (ChunkScanner::kChunkSize + matcher.size());
        readThreads_ =
            static_cast<unsigned>(std::min<std::uint64_t>(readThreads_, space / 8 / each));
    }
    descriptors_ = DescriptorPlan::make(openFileLimit(), freeDescriptors(),
                                        descriptorTablesPerThread(), workers_, readThreads_);
    workers_ = std::max(descriptors_.workers, 1U);
    readThreads_ = descriptors_.readThreads;
}

SubtreeWalker::~SubtreeWalker() = default;

void SubtreeWalker::start(WorkItem item) {
    run_ = std::make_unique<Run>(*this, ids_, std::move(item));
}

void SubtreeWalker::step(std::vector<Record>& records) {
    if (run_ && run_->step(records)) run_.reset();
}

bool SubtreeWalker::canGive() { return run_ && run_->canGive(); }

std::vector<WorkItem> SubtreeWalker::give() {
    return run_ ? run_->give() : std::vector<WorkItem>{};
}

std::optional<WalkKey> SubtreeWalker::watermark() const {
    if (!run_) return std::nullopt;
    return run_->watermark();
}

std::string SubtreeWalker::current() const { return run_ ? run_->current() : std::string(); }

}  // namespace trawler::dist
