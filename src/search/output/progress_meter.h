#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "search/output/diagnostics.h"
#include "search/output/search_progress.h"

namespace trawler {

// Shows how far a run has got on one status line of the terminal: files
// scanned, bytes read, matches so far and the time taken. It draws nothing for
// a run shorter than the delay, redraws at most once per interval from a thread
// of its own, and erases the line when destroyed. Messages printed meanwhile
// erase it first (Diagnostics does that), so they are never mixed with it.
class ProgressMeter {
  public:
    using Clock = std::chrono::steady_clock;

    struct Timing {
        Clock::duration delay = std::chrono::milliseconds(500);
        Clock::duration interval = std::chrono::milliseconds(100);
    };

    ProgressMeter(const SearchProgress& progress, Diagnostics& diagnostics, Timing timing);
    ProgressMeter(const SearchProgress& progress, Diagnostics& diagnostics)
        : ProgressMeter(progress, diagnostics, Timing{}) {}
    ~ProgressMeter();  // stops the thread, then erases the line
    ProgressMeter(const ProgressMeter&) = delete;
    ProgressMeter& operator=(const ProgressMeter&) = delete;

    // Whether standard error is a terminal, the only place a meter belongs.
    static bool stderrIsTerminal();

    // The status line for these totals after elapsed time.
    static std::string format(const SearchProgress::Totals& totals, Clock::duration elapsed);

  private:
    void run();

    const SearchProgress& progress_;
    Diagnostics& diagnostics_;
    const Timing timing_;
    const Clock::time_point start_ = Clock::now();
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;   // guarded by mutex_
    std::thread thread_;  // last: started once everything it reads is set
};

}  // namespace trawler
