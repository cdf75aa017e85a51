#include "search/engine/search_engine.h"

#include <algorithm>
#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "search/engine/listed_tree.h"
#include "search/engine/listing.h"
#include "search/engine/ordered_writer.h"
#include "search/engine/read_pool.h"
#include "search/engine/test_hooks.h"
#include "search/engine/worker_scanner.h"
#include "search/engine/worker_thread.h"
#include "search/output/message_text.h"
#include "search/system/platform.h"
#include "search/walker.h"

namespace trawler {

class SearchEngine::Run {
  public:
    Run(const SearchEngine& engine, SearchProgress* progress)
        : engine_(engine),
          sink_(*engine.request_.sink),
          progress_(progress),
          writer_(sink_, engine.matcher_, progress, engine.request_.unique,
                  [this](std::error_code error) { finished(error, nullptr); }),
          scheduler_(engine.budget_, [this] { writer_.kick(); }),
          reads_(engine.readThreads_, kReadStack,
                 [this](ReadPool& pool, unsigned index) { read(pool, index); }),
          scans_{scheduler_,
                 tree_,
                 own_,
                 engine.workers_,
                 engine.splitThreshold_,
                 reads_,
                 engine.descriptors_,
                 *engine.hooks_,
                 engine.request_.filter},
          listings_{scheduler_,
                    tree_,
                    own_,
                    engine.matcher_.matchesEverything(),
                    cancelled_,
                    engine.segmentEntries_,
                    engine.request_.walk,
                    !engine.descriptors_.keepListing} {
        const std::optional<ResultsSink::OwnFile> own = sink_.ownFile();
        if (!own) return;
        own_.hasIdentity = own->identity.has_value();
        if (own_.hasIdentity) own_.identity = *own->identity;
        std::string canonical;
        if (!canonicalPath(own->path, canonical)) own_.path = std::move(canonical);
    }

    ~Run() { stopWorkers(); }

    // From any thread: ends the run as a failure of the sink would.
    void stop() { finished(std::make_error_code(std::errc::operation_canceled), nullptr); }

    std::error_code search() {
        const WalkRoot root = resolveRoot(boost::filesystem::path(engine_.request_.root));
        if (!root.ok) {
            rootUnusable_ = true;
            // The argument, cut as messages echo arguments, unless the root
            // was found and is named by its canonical path.
            sink_.warning(root.canonical.empty() ? shownArgument(root.walked) : root.walked,
                          root.message);
            return sink_.finish(0);
        }
        tree_.setRoot(root.walked, root.canonical);
        writer_.begin(tree_, scheduler_);
        scheduler_.start(&tree_.root());
        try {
            for (unsigned i = 0; i < engine_.workers_; ++i) {
                workers_.emplace_back(
                    [this, i] {
                        detachDescriptorTable();
                        guarded([this, i] { work(i); });
                    },
                    kWorkerStack);
            }
        } catch (const std::system_error&) {
            // A thread that cannot start (a small address space, a cap on
            // threads): the run goes on with those that did, slower but right.
            if (workers_.empty()) finished({}, std::current_exception());
        }
        // The main thread only waits, and every 100 ms makes sure gathered
        // lines are written out while the writer itself waits for a result.
        guarded([this] { writer_.kick(); });
        std::unique_lock lock(doneMutex_);
        while (!done_) {
            if (doneSignal_.wait_for(lock, ResultsSink::kFlushInterval) ==
                std::cv_status::timeout) {
                lock.unlock();
                guarded([this] { writer_.kick(); });
                lock.lock();
            }
        }
        lock.unlock();
        stopWorkers();
        if (failure_) {
            // Every whole line gathered so far is a right answer: keep it.
            (void)sink_.flush();
            std::rethrow_exception(failure_);
        }
        if (error_ == std::errc::operation_canceled) {
            // Stopped from outside: what is written is whole, but not all.
            (void)sink_.flush();
            return error_;
        }
        if (error_) return error_;
        return sink_.finish(writer_.count());
    }

    bool rootUnusable() const { return rootUnusable_; }

  private:
    // Runs what may throw; anything thrown stops the run, to be reported by
    // the caller of search, so nothing ends the process from a worker.
    template <typename Body>
    void guarded(Body body) {
        try {
            body();
        } catch (...) {
            finished({}, std::current_exception());
        }
    }

    void finished(std::error_code error, const std::exception_ptr& failure) {
        cancelled_.store(true);
        std::lock_guard lock(doneMutex_);
        if (done_) return;
        error_ = error;
        failure_ = failure;
        done_ = true;
        doneSignal_.notify_one();
    }

    void stopWorkers() {
        cancelled_.store(true);
        scheduler_.stop();
        for (WorkerThread& worker : workers_) worker.join();
        workers_.clear();
        reads_.stop();
    }

    // A thread of the read pool.
    void read(ReadPool& pool, unsigned index) {
        detachDescriptorTable();
        guarded([&] {
            WorkerScanner scanner(scans_, engine_.matcher_, engine_.chunkSize_,
                                  progressSlot(engine_.workers_ + index));
            ReadPool::Batch batch;
            while (pool.take(batch)) {
                if (cancelled_.load(std::memory_order_relaxed)) continue;
                scanner.readWaiting(batch);
            }
        });
    }

    SearchProgress::Slot* progressSlot(unsigned index) const {
        return progress_ != nullptr ? &progress_->slot(index) : nullptr;
    }

    void work(unsigned index) {
        ListingPlace place;
        WorkerScanner scanner(scans_, engine_.matcher_, engine_.chunkSize_, progressSlot(index),
                              &place);
        ListingHelper run = [&](const Scheduler::Task& task) {
            if (cancelled_.load(std::memory_order_relaxed)) return;
            if (engine_.hooks_->beforeTask) engine_.hooks_->beforeTask();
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

    const SearchEngine& engine_;
    ResultsSink& sink_;
    SearchProgress* progress_;
    OwnResults own_;
    std::atomic<bool> cancelled_{false};
    ListedTree tree_;  // outlives every thread of the run
    OrderedWriter writer_;
    Scheduler scheduler_;
    ReadPool reads_;
    WorkerScanner::Shared scans_;
    ListingContext listings_;
    std::mutex doneMutex_;
    std::condition_variable doneSignal_;
    bool done_ = false;  // all three guarded by doneMutex_
    std::error_code error_;
    std::exception_ptr failure_;
    std::vector<WorkerThread> workers_;
    bool rootUnusable_ = false;
};

SearchEngine::SearchEngine(SearchRequest request) : SearchEngine(std::move(request), TestHooks{}) {}

SearchEngine::SearchEngine(SearchRequest request, const TestHooks& hooks)
    : request_(std::move(request)),
      hooks_(std::make_unique<const TestHooks>(hooks)),
      matcher_(request_.patterns) {
    request_.walk.compile();  // once, not for every name listed
    const Tuning& tuning = request_.tuning;
    workers_ = std::max(1u, tuning.workers ? *tuning.workers : availableProcessors());
    // Threads for reads that wait on the disk, whatever the cores: on a cold
    // cache the storage was busiest with some sixty threads in all. They
    // start only once reads do wait. Each reads into a buffer of up to two
    // lengths of the longest pattern, so long patterns get fewer of them.
    constexpr std::size_t kReadBuffers = std::size_t{64} << 20;
    readThreads_ = tuning.readThreads.value_or(static_cast<unsigned>(std::clamp<std::size_t>(
        kReadBuffers / (2 * std::max<std::size_t>(matcher_.size(), 1)), 1, 48)));
    splitThreshold_ = tuning.splitThreshold.value_or(std::uint64_t{16} << 20);
    chunkSize_ = tuning.chunkSize.value_or(ChunkScanner::kChunkSize);
    // Under a limit on the address space, as many read threads as take an
    // eighth of it with their stacks and buffers; none at all leaves every
    // read to the workers, slower but never out of memory for the pool.
    if (const std::uint64_t space = addressSpaceLimit(); space != UINT64_MAX) {
        const std::uint64_t each = kReadStack + 2 * (chunkSize_ + matcher_.size());
        readThreads_ =
            static_cast<unsigned>(std::min<std::uint64_t>(readThreads_, space / 8 / each));
    }
    descriptors_ = DescriptorPlan::make(openFileLimit(), freeDescriptors(),
                                        descriptorTablesPerThread(), workers_, readThreads_);
    workers_ = descriptors_.workers;
    readThreads_ = descriptors_.readThreads;
    budget_ = tuning.budget.value_or(Scheduler::Budget{});
    segmentEntries_ = std::max<std::size_t>(1, tuning.segmentEntries.value_or(4096));
}

SearchEngine::~SearchEngine() = default;

std::error_code SearchEngine::run(SearchProgress* progress) {
    if (!descriptors_.workable()) {
        throw std::runtime_error("too few file descriptors (limit " +
                                 std::to_string(descriptors_.limit) + ", at least " +
                                 std::to_string(descriptors_.needed) + " needed)");
    }
    Run run(*this, progress);
    {
        std::lock_guard lock(stopMutex_);
        if (stopped_) return std::make_error_code(std::errc::operation_canceled);
        running_ = &run;
    }
    // Unregistered before the run is destroyed, however search() ends.
    struct Unregister {
        SearchEngine& engine;
        ~Unregister() {
            std::lock_guard lock(engine.stopMutex_);
            engine.running_ = nullptr;
        }
    } unregister{*this};
    const std::error_code error = run.search();
    rootUnusable_ = run.rootUnusable();
    return error;
}

void SearchEngine::stop() {
    std::lock_guard lock(stopMutex_);
    stopped_ = true;
    if (running_ != nullptr) running_->stop();
}

}  // namespace trawler
