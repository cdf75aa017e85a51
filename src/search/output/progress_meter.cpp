#include "search/output/progress_meter.h"

#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace trawler {

ProgressMeter::ProgressMeter(const SearchProgress& progress, Diagnostics& diagnostics,
                             Timing timing)
    : progress_(progress), diagnostics_(diagnostics), timing_(timing), thread_([this] { run(); }) {}

ProgressMeter::~ProgressMeter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stopped_.notify_one();
    thread_.join();
    diagnostics_.status("");
}

bool ProgressMeter::stderrIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return ::isatty(STDERR_FILENO) == 1;
#endif
}

namespace {

// 1234567 -> "1,234,567"
std::string grouped(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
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
    const auto tenths =
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100;
    return "trawler: " + grouped(totals.files) + (totals.files == 1 ? " file, " : " files, ") +
           bytes(totals.bytes) + ", " + grouped(totals.matches) +
           (totals.matches == 1 ? " match, " : " matches, ") + std::to_string(tenths / 10) + "." +
           std::to_string(tenths % 10) + " s";
}

void ProgressMeter::run() {
    std::unique_lock lock(mutex_);
    if (stopped_.wait_until(lock, start_ + timing_.delay, [this] { return stop_; })) return;
    for (;;) {
        const Clock::time_point now = Clock::now();
        diagnostics_.status(format(progress_.totals(), now - start_));
        if (stopped_.wait_until(lock, now + timing_.interval, [this] { return stop_; })) return;
    }
}

}  // namespace trawler
