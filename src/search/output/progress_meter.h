#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "search/output/diagnostics.h"
#include "search/output/search_progress.h"

namespace trawler {

// Shows how far a run has got on one status line of the terminal: files
// scanned, bytes read, matches so far and the time taken. It draws nothing for
// a run shorter than the delay, redraws at most once per interval from a thread
// of its own, each time cut to the terminal's width then, and erases the line
// when destroyed. Messages printed meanwhile
// erase it first (Diagnostics does that), so they are never mixed with it.
class ProgressMeter {
  public:
    using Clock = std::chrono::steady_clock;

    struct Timing {
        Clock::duration delay = std::chrono::milliseconds(500);
        Clock::duration interval = std::chrono::milliseconds(100);
    };
    // The terminal's width in columns, asked at each redraw, so a resized
    // window is followed; 0 when it is not known.
    using Columns = std::function<std::size_t()>;

    ProgressMeter(const SearchProgress& progress, Diagnostics& diagnostics, Timing timing,
                  Columns columns = stderrColumns);
    ProgressMeter(const SearchProgress& progress, Diagnostics& diagnostics)
        : ProgressMeter(progress, diagnostics, Timing{}) {}
    ~ProgressMeter();  // stops the thread, then erases the line
    ProgressMeter(const ProgressMeter&) = delete;
    ProgressMeter& operator=(const ProgressMeter&) = delete;

    // Whether standard error is a terminal, the only place a meter belongs.
    static bool stderrIsTerminal();
    // The width of the terminal standard error is, 0 when unknown.
    static std::size_t stderrColumns();

    // The status line for these totals after elapsed time.
    static std::string format(const SearchProgress::Totals& totals, Clock::duration elapsed);
    // The line cut to fit columns without reaching the last one: the fields
    // that fit whole, from the left, or the first one cut short.
    static std::string fit(const std::string& line, std::size_t columns);

  private:
    void run();
    std::size_t columns() const;

    const SearchProgress& progress_;
    Diagnostics& diagnostics_;
    const Timing timing_;
    const Columns columns_;
    const Clock::time_point start_ = Clock::now();
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;   // guarded by mutex_
    std::thread thread_;  // last: started once everything it reads is set
};

}  // namespace trawler
