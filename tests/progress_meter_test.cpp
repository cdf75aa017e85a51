/*
 * Checks the progress line drawn while a search runs: its wording, its fit to a given width, and
 * how it shares one output stream with messages. Counts go into the slots of a SearchProgress, a
 * ProgressMeter turns their totals into a line, and a Diagnostics writes that line to a string
 * stream used as the terminal. The tests judge either the raw text, carriage returns included, or
 * what screen() leaves visible. Where a meter runs, an inner scope destroys it before the stream
 * is read, so the closing erase is part of the text judged.
 */
#include "search/output/progress_meter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "search/output/diagnostics.h"
#include "search/output/search_progress.h"

namespace trawler {

namespace {

using namespace std::chrono_literals;

// What a terminal shows after text is written to it: carriage returns go back
// to the start of the line and later characters overwrite earlier ones.
std::vector<std::string> screen(const std::string& text) {
    // Starts with one empty line, so text ending in a newline yields a final "" that the expected
    // values must include.
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (const char c : text) {
        if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (c == '\r') {
            column = 0;
        } else {
            std::string& line = lines.back();
            // The column is never past the end of the line, as it grows by one per character, so
            // appending leaves no gap.
            if (column < line.size()) {
                line[column] = c;
            } else {
                line.push_back(c);
            }
            ++column;
        }
    }
    // Blanks that wiped out older text count as nothing. On an all-blank line npos + 1 wraps to 0
    // and the whole line is cleared.
    for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
    return lines;
}

// Elapsed time is cut to tenths, not rounded: 599 ms gives 0.5 s. Only a count of exactly 1 takes
// the singular.
TEST(ProgressMeterTest, FormatsTheTotals) {
    const struct {
        SearchProgress::Totals totals;
        std::chrono::milliseconds elapsed;
        const char* line;
    } cases[] = {
        {{0, 0, 0}, 0ms, "trawler: 0 files, 0 B, 0 matches, 0.0 s"},
        {{1, 1023, 1}, 599ms, "trawler: 1 file, 1023 B, 1 match, 0.5 s"},
        {{1234, 1536, 12}, 12345ms, "trawler: 1,234 files, 1.5 KiB, 12 matches, 12.3 s"},
        {{1234567, 3ULL << 30, 100000},
         61000ms,
         "trawler: 1,234,567 files, 3.0 GiB, 100,000 matches, 61.0 s"},
    };
    for (const auto& c : cases) EXPECT_EQ(ProgressMeter::format(c.totals, c.elapsed), c.line);
}

// The meter ends long before its 10 s delay, so its destructor must not erase a line that was
// never drawn.
TEST(ProgressMeterTest, ShortRunDrawsNothing) {
    std::ostringstream out;
    Diagnostics diagnostics(out);
    SearchProgress progress(2);
    { const ProgressMeter meter(progress, diagnostics, {.delay = 10s, .interval = 1ms}); }
    EXPECT_EQ(out.str(), "");
}

TEST(ProgressMeterTest, LineIsRedrawnAndErasedBeforeMessagesAndAtTheEnd) {
    std::ostringstream out;
    Diagnostics diagnostics(out);
    SearchProgress progress(2);
    {
        const ProgressMeter meter(progress, diagnostics, {.delay = 0ms, .interval = 1ms});
        // The slots are summed: 3 + 2 files and 300 + 200 bytes give the 5 files and 500 B
        // expected below.
        progress.slot(0).add(3, 300);
        progress.slot(1).add(2, 200);
        progress.matched();
        // Fifty intervals leave time for a status line to be on screen when the warning arrives.
        std::this_thread::sleep_for(50ms);
        diagnostics.warn("/a/dir", "Permission denied");
        std::this_thread::sleep_for(50ms);
        diagnostics.warn("/b", "No such file or directory");
    }
    const std::string text = out.str();
    // The elapsed time is left out of the match because it varies from run to run.
    EXPECT_NE(text.find("\rtrawler: 5 files, 500 B, 1 match, "), std::string::npos) << text;
    // Only the messages remain, each whole on its own line.
    EXPECT_EQ(screen(text),
              (std::vector<std::string>{"trawler: /a/dir: Permission denied",
                                        "trawler: /b: No such file or directory", ""}))
        << text;
}

TEST(DiagnosticsTest, StatusLineIsOverwrittenInFull) {
    std::ostringstream out;
    Diagnostics diagnostics(out);
    diagnostics.status("a long status line");
    diagnostics.status("short");
    EXPECT_EQ(screen(out.str()), std::vector<std::string>{"short"});
    diagnostics.fatal("done");
    diagnostics.status("");  // nothing on screen: nothing written
    EXPECT_EQ(screen(out.str()), (std::vector<std::string>{"trawler: done", ""}));
    // screen() trims blanks and would hide a needless erase, so the raw last character is checked
    // too.
    EXPECT_EQ(out.str().back(), '\n');
}

// Whole fields are dropped from the end until the rest fits in columns - 1: at 49 columns the
// 49-character line loses its time. One column still gets one character.
TEST(ProgressMeterTest, FitsTheLineToTheTerminalLeavingTheLastColumn) {
    const std::string line = "trawler: 1,234 files, 1.5 KiB, 12 matches, 12.3 s";
    const struct {
        std::size_t columns;
        const char* fitted;
    } cases[] = {
        {200, "trawler: 1,234 files, 1.5 KiB, 12 matches, 12.3 s"},
        {50, "trawler: 1,234 files, 1.5 KiB, 12 matches, 12.3 s"},  // 49 characters
        {49, "trawler: 1,234 files, 1.5 KiB, 12 matches"},
        {30, "trawler: 1,234 files, 1.5 KiB"},
        {29, "trawler: 1,234 files"},
        {12, "trawler: 1,"},  // not even one field: cut short
        {1, "t"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProgressMeter::fit(line, c.columns), c.fitted) << c.columns << " columns";
    }
}

// Every redraw is asked the width anew: a window narrowed while the meter
// runs gets lines that fit it, and blanks that do not run past it.
TEST(ProgressMeterTest, FollowsTheTerminalsWidth) {
    std::ostringstream out;
    Diagnostics diagnostics(out);
    SearchProgress progress(1);
    progress.slot(0).add(1234567, 3ULL << 30);
    // 60 columns for the first three draws, then 25: each draw asks once.
    std::atomic<int> asked{0};
    {
        const ProgressMeter meter(progress, diagnostics, {.delay = 0ms, .interval = 1ms},
                                  [&] { return asked.fetch_add(1) < 3 ? 60u : 25u; });
        const auto deadline = std::chrono::steady_clock::now() + 60s;  // a watchdog only
        while (asked.load() < 8 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
    }
    const std::string text = out.str();
    std::vector<std::string> draws;
    // Splits the text at carriage returns. A return at the very end gives an empty last piece,
    // which is how the final erase shows up.
    for (std::size_t at = text.find('\r'); at != std::string::npos;) {
        const std::size_t next = text.find('\r', at + 1);
        draws.push_back(text.substr(at + 1, next == std::string::npos ? next : next - at - 1));
        at = next;
    }
    ASSERT_GT(draws.size(), 8u) << text;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(draws[i].rfind("trawler: 1,234,567 files, 3.0 GiB, 0 matches, ", 0), 0u)
            << draws[i];
    }
    // After the narrowing every draw fits 24 columns, the blanking included.
    for (std::size_t i = 3; i < draws.size(); ++i) EXPECT_LE(draws[i].size(), 24u) << draws[i];
    // The draw before this one is longer than 24 characters, so blanking all of it would overrun
    // the narrowed window.
    EXPECT_EQ(draws[3].substr(0, 20), "trawler: 1,234,567 f") << "blanks within the width";
    EXPECT_EQ(draws.back(), "") << "the line is erased at the end";
}

TEST(DiagnosticsTest, StatusNeverReachesTheLastColumn) {
    std::ostringstream out;
    Diagnostics diagnostics(out);
    // Eight columns leave room for seven characters. The erase at width 5 then writes four blanks,
    // though seven characters were drawn.
    diagnostics.status("0123456789", 8);
    EXPECT_EQ(out.str(), "\r0123456");
    diagnostics.status("", 5);  // narrowed meanwhile: blanks within the new width
    EXPECT_EQ(out.str(), "\r0123456\r    \r");
}

}  // namespace

}  // namespace trawler
