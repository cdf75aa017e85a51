#include "search/engine/search_engine.h"

#include <algorithm>
#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "search/engine/listed_tree.h"
#include "search/engine/listing.h"
#include "search/engine/ordered_writer.h"
#include "search/engine/read_pool.h"
#include "search/engine/worker_scanner.h"
#include "search/engine/worker_thread.h"
#include "search/system/platform.h"
#include "search/walker.h"

namespace trawler {

class SearchEngine::Run {
  public:
    Run(const SearchEngine& engine, ResultsWriter& results)
        : engine_(engine),
          results_(results),
          writer_(results, engine.diagnostics_, engine.matcher_, engine.settings_.progress,
                  [this](std::error_code error) { finished(error, nullptr); }),
          scheduler_(engine.settings_.budget, writer_.awaited()),
          reads_(engine.settings_.readThreads, kWorkerStack,
                 [this](ReadPool& pool, unsigned index) { read(pool, index); }),
          scans_{scheduler_,
                 writer_,
                 own_,
                 workerCount(),
                 engine.settings_.splitThreshold,
                 reads_,
                 prefetchLimit(),
                 engine.settings_.opensWait},
          listings_{scheduler_, writer_,
                    own_,       engine.matcher_.size() == 0,
                    cancelled_, std::max<std::size_t>(1, engine.settings_.segmentEntries)} {
        own_.hasIdentity = !identify(results.stream(), own_.identity);
        boost::system::error_code error;
        const boost::filesystem::path canonical =
            boost::filesystem::canonical(results.path(), error);
        if (!error) own_.path = boost::filesystem::path(canonical).make_preferred().string();
    }

    ~Run() { stopWorkers(); }

    std::error_code search(const boost::filesystem::path& rootPath, long long& count) {
        count = 0;
        const WalkRoot root = resolveRoot(rootPath);
        if (!root.ok) {
            engine_.diagnostics_.warn(root.walked, root.message);
            return {};
        }
        root_.walked = root.walked;
        root_.canonical = root.canonical;
        writer_.begin(&root_, scheduler_);
        scheduler_.start(&root_);
        try {
            for (unsigned i = 0; i < workerCount(); ++i) {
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
            if (doneSignal_.wait_for(lock, ResultsWriter::kFlushInterval) ==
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
            (void)results_.flush();
            std::rethrow_exception(failure_);
        }
        count = writer_.count();
        return error_;
    }

  private:
    // Nothing on a worker recurses but a paused listing helping with another,
    // one level per huge directory on the way down; sanitizers need far more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr std::size_t kWorkerStack = 16 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    static constexpr std::size_t kWorkerStack = 16 << 20;
#else
    static constexpr std::size_t kWorkerStack = 2 << 20;
#endif
#else
    static constexpr std::size_t kWorkerStack = 2 << 20;
#endif

    unsigned workerCount() const { return std::max(1u, engine_.settings_.workers); }

    // Half the process's open files, shared among the threads that read; the
    // rest stays for directories, the results file and anything the caller has.
    std::size_t prefetchLimit() const {
        const std::size_t threads = workerCount() + engine_.settings_.readThreads;
        return std::clamp<std::size_t>(openFileLimit() / 2 / threads, 1, kMaxPrefetch);
    }
    static constexpr std::size_t kMaxPrefetch = 64;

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
            WorkerScanner scanner(scans_, engine_.matcher_, engine_.settings_.chunkSize,
                                  progressSlot(workerCount() + index));
            ReadPool::Batch batch;
            while (pool.take(batch)) {
                if (cancelled_.load(std::memory_order_relaxed)) continue;
                scanner.readWaiting(batch);
            }
        });
    }

    SearchProgress::Slot* progressSlot(unsigned index) const {
        SearchProgress* progress = engine_.settings_.progress;
        return progress != nullptr ? &progress->slot(index) : nullptr;
    }

    void work(unsigned index) {
        WorkerScanner scanner(scans_, engine_.matcher_, engine_.settings_.chunkSize,
                              progressSlot(index));
        ListingTask::Helper run = [&](const Scheduler::Task& task) {
            if (cancelled_.load(std::memory_order_relaxed)) return;
            if (engine_.settings_.beforeTask) engine_.settings_.beforeTask();
            switch (task.kind) {
                case Scheduler::Task::Kind::List:
                    ListingTask::list(*task.dir, listings_, run);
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
    ResultsWriter& results_;
    OwnResults own_;
    std::atomic<bool> cancelled_{false};
    DirNode root_;
    OrderedWriter writer_;
    Scheduler scheduler_;
    ReadPool reads_;
    WorkerScanner::Shared scans_;
    ListingTask::Shared listings_;
    std::mutex doneMutex_;
    std::condition_variable doneSignal_;
    bool done_ = false;  // all three guarded by doneMutex_
    std::error_code error_;
    std::exception_ptr failure_;
    std::vector<WorkerThread> workers_;
};

SearchEngine::SearchEngine(const Matcher& matcher, Diagnostics& diagnostics, Settings settings)
    : matcher_(matcher), diagnostics_(diagnostics), settings_(std::move(settings)) {}

SearchEngine::~SearchEngine() = default;

std::error_code SearchEngine::run(const boost::filesystem::path& root, ResultsWriter& results,
                                  long long& count) {
    Run run(*this, results);
    return run.search(root, count);
}

}  // namespace trawler
