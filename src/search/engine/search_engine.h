#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>

#include "search/engine/descriptor_plan.h"
#include "search/engine/scheduler.h"
#include "search/engine/search_request.h"
#include "search/match/matcher.h"
#include "search/output/results_sink.h"
#include "search/output/search_progress.h"

namespace trawler {

struct TestHooks;

// Walks a tree and scans its files with a pool of workers, and hands the
// matching paths to the request's sink in exactly the order of the sequential
// depth-first walk. The pieces: the scheduler hands out listing and scanning
// tasks in walk order within a memory budget; listing and scanning tasks fill
// in the listed tree; the ordered writer replays the walk over it, hands each
// result and warning over, and frees what it wrote.
class SearchEngine {
  public:
    // Prepares the pattern and settles the tuning the request leaves open.
    explicit SearchEngine(SearchRequest request);
    // The same, with ways into the run that only tests take.
    SearchEngine(SearchRequest request, const TestHooks& hooks);
    ~SearchEngine();
    SearchEngine(const SearchEngine&) = delete;
    SearchEngine& operator=(const SearchEngine&) = delete;

    // The threads that count progress: a SearchProgress for run() needs a
    // slot for each, workers first, then read threads.
    unsigned threads() const { return workers_ + readThreads_; }

    // Searches below the root and, once the walk is written through or the
    // sink wants no more, gives the sink the count. Returns a failure of the
    // sink, which ends the run early. Anything else that stops the run (out of
    // memory, too few descriptors, on any thread) is thrown here, after every
    // whole line gathered before it is written out. Progress, when given, is
    // counted as the run goes.
    std::error_code run(SearchProgress* progress = nullptr);

    // After run: whether the root could not be searched at all (it is missing,
    // no directory, or cannot be listed). The sink then had a warning about it
    // and the count 0; a tree with parts that cannot be read is no such case.
    bool rootUnusable() const { return rootUnusable_; }
    // Ends the run under way, or the next one, from any thread (a signal's):
    // the workers stop at their next task, every whole line gathered is
    // written out, no count is given, and run() returns
    // std::errc::operation_canceled.
    void stop();

  private:
    class Run;

    SearchRequest request_;
    std::unique_ptr<const TestHooks> hooks_;
    Matcher matcher_;
    // The tuning, settled.
    unsigned workers_;
    unsigned readThreads_;
    DescriptorPlan descriptors_;
    std::uint64_t splitThreshold_;
    std::size_t chunkSize_;
    Scheduler::Budget budget_;
    std::size_t segmentEntries_;
    bool rootUnusable_ = false;

    std::mutex stopMutex_;
    Run* running_ = nullptr;  // guarded by stopMutex_, as is stopped_
    bool stopped_ = false;
};

}  // namespace trawler
