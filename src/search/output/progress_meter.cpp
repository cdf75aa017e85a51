/*
 * A thread of its own sums the shared counters, formats them and hands the fitted line to
 * Diagnostics, first after the delay and then once per interval. The destructor sets stop_, wakes
 * and joins that thread, and only then erases the line, so no redraw can follow.
 */
#include "search/output/progress_meter.h"

#include <cstdio>
#include <utility>

#include "search/system/platform.h"

namespace trawler {

ProgressMeter::ProgressMeter(const SearchProgress& progress, Diagnostics& diagnostics,
                             Timing timing, Columns columns)
    : progress_(progress),
      diagnostics_(diagnostics),
      timing_(timing),
      columns_(std::move(columns)),
      thread_([this] { run(); }) {}

ProgressMeter::~ProgressMeter() {
    {
        // Without the mutex the change could fall between the thread's check of stop_ and its
        // sleep, and the join would wait out the delay or interval.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stopped_.notify_one();
    thread_.join();
    diagnostics_.status("", columns());
}

bool ProgressMeter::stderrIsTerminal() { return isTerminal(stderr); }

std::size_t ProgressMeter::stderrColumns() { return terminalColumns(stderr); }

std::size_t ProgressMeter::columns() const {
    // Calling an empty std::function would throw, so it counts as an unknown width.
    const std::size_t columns = columns_ ? columns_() : 0;
    return columns != 0 ? columns : Diagnostics::kUnknownColumns;
}

namespace {

// 1234567 -> "1,234,567"
std::string grouped(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // 1234567 gets commas at i = 1 and i = 4, with 6 and 3 digits left.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string bytes(std::uint64_t n) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    if (n < 1024) return std::to_string(n) + " B";
    double value = static_cast<double>(n);
    std::size_t unit = 0;
    // The unit is chosen before rounding, so 1048575 bytes show as 1024.0 KiB.
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

}  // namespace

std::string ProgressMeter::format(const SearchProgress::Totals& totals, Clock::duration elapsed) {
    // Cut, not rounded: 1290 ms are 12 tenths, shown as 1.2 s.
    const auto tenths =
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100;
    return "trawler: " + grouped(totals.files) + (totals.files == 1 ? " file, " : " files, ") +
           bytes(totals.bytes) + ", " + grouped(totals.matches) +
           (totals.matches == 1 ? " match, " : " matches, ") + std::to_string(tenths / 10) + "." +
           std::to_string(tenths % 10) + " s";
}

std::string ProgressMeter::fit(const std::string& line, std::size_t columns) {
    const std::size_t room = columns > 1 ? columns - 1 : 1;
    if (line.size() <= room) return line;
    // Fields are separated by ", "; whole ones read better than a cut one.
    std::size_t end = 0;
    // Commas inside a number have no space after them, so 1,234 is never split here.
    for (std::size_t next = line.find(", "); next != std::string::npos && next <= room;
         next = line.find(", ", next + 2)) {
        end = next;
    }
    return line.substr(0, end != 0 ? end : room);
}

void ProgressMeter::run() {
    std::unique_lock lock(mutex_);
    if (stopped_.wait_until(lock, start_ + timing_.delay, [this] { return stop_; })) return;
    for (;;) {
        const Clock::time_point now = Clock::now();
        const std::size_t width = columns();
        diagnostics_.status(fit(format(progress_.totals(), now - start_), width), width);
        // The wait releases mutex_, which is held while drawing, so the destructor cannot set
        // stop_ in mid-redraw.
        if (stopped_.wait_until(lock, now + timing_.interval, [this] { return stop_; })) return;
    }
}

}  // namespace trawler
