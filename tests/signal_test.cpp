// Runs stopped by a signal, and the progress line on a terminal: a stopped run
// leaves only whole lines and no count line and exits 128 + the signal; the
// progress line fits the terminal and is gone at every end.
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "test_support.h"

namespace trawler {

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

const char* signalName(int signal) {
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        case SIGPIPE:
            return "SIGPIPE";
        default:
            return "a signal";
    }
}

// The sanitized builds run several times slower: fewer runs there still
// stop many runs midway.
#ifdef TRAWLER_SANITIZED
constexpr int kRunsDivisor = 10;
#else
constexpr int kRunsDivisor = 1;
#endif

// Empty files, 1,000 in each of its directories, named so that every path
// has the same length: a line cut short shows by its length alone. Each size
// is built once per test process, by several threads.
class WideTree {
  public:
    // 200,000 files: runs long enough to be stopped at any moment.
    static const WideTree& large() {
        static const WideTree tree(200);
        return tree;
    }
    // 20,000 files: for what needs only more results than a pipe holds.
    static const WideTree& small() {
        static const WideTree tree(20);
        return tree;
    }
    std::string root() const { return tree_.path("t"); }
    std::size_t lineLength() const { return root().size() + std::strlen("/d000/f0000000"); }
    std::size_t files() const { return files_; }

  private:
    explicit WideTree(int dirs) : files_(static_cast<std::size_t>(dirs) * 1000) {
        const int top = makeDir(AT_FDCWD, root());
        std::vector<std::thread> threads;
        threads.reserve(8);
        std::atomic<bool> failed{false};
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                char name[16];
                for (int d = t; d < dirs; d += 8) {
                    std::snprintf(name, sizeof name, "d%03d", d);
                    const int dir = makeDir(top, name);
                    for (int f = 0; f < 1000 && dir >= 0; ++f) {
                        std::snprintf(name, sizeof name, "f%07d", d * 1000 + f);
                        const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                        if (fd < 0) failed = true;
                        if (fd >= 0) ::close(fd);
                    }
                    if (dir < 0) failed = true;
                    if (dir >= 0) ::close(dir);
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        ::close(top);
        if (failed || top < 0) throw std::runtime_error("cannot build the wide tree");
    }
    static int makeDir(int at, const std::string& name) {
        if (::mkdirat(at, name.c_str(), 0755) != 0) return -1;
        return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    TempTree tree_;  // first: the tree is built below it
    std::size_t files_;
};

// What a results file of the wide tree holds, read a piece at a time.
struct Lines {
    std::size_t paths = 0;  // whole lines of the right length and form
    std::size_t wrong = 0;  // whole lines that are not
    bool counted = false;   // the last line is "Found: <paths>"
    bool cutAtEnd = false;  // the text ends inside a line
};

// Reads results from fd (a file or a FIFO) to its end; on a FIFO, also reads
// the descriptors in alsoRead as they become readable, into alsoText.
Lines readLines(int fd, std::size_t length, const std::string& prefix, int alsoRead = -1,
                std::string* alsoText = nullptr) {
    Lines lines;
    std::string line;
    std::string last;
    char buffer[1 << 16];
    for (;;) {
        if (alsoRead >= 0) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {alsoRead, POLLIN, 0}};
            ::poll(fds, 2, 100);
            if (fds[1].revents != 0) {
                const ssize_t n = ::read(alsoRead, buffer, sizeof buffer);
                if (n > 0) alsoText->append(buffer, static_cast<std::size_t>(n));
                if (n <= 0) alsoRead = -1;  // every writer gone (EIO on a terminal)
            }
            if (fds[0].revents == 0) continue;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EAGAIN) {
            if (alsoRead < 0) {
                pollfd wait{fd, POLLIN, 0};
                ::poll(&wait, 1, 100);
            }
            continue;
        }
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                line.push_back(buffer[i]);
                continue;
            }
            if (!last.empty()) {
                if (last.size() == length && last.compare(0, prefix.size(), prefix) == 0) {
                    ++lines.paths;
                } else {
                    ++lines.wrong;
                }
            }
            last.swap(line);
            line.clear();
        }
    }
    lines.cutAtEnd = !line.empty();
    if (last == "Found: " + std::to_string(lines.paths)) {
        lines.counted = true;
    } else if (!last.empty()) {
        if (last.size() == length && last.compare(0, prefix.size(), prefix) == 0) {
            ++lines.paths;
        } else {
            ++lines.wrong;
        }
    }
    return lines;
}

Lines readResults(const WideTree& tree, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << path << ": " << std::generic_category().message(errno);
        return {};
    }
    const Lines lines = readLines(fd, tree.lineLength(), tree.root() + "/d");
    ::close(fd);
    return lines;
}

// Signals each run once some results are out, at a different moment each
// time. Stopped runs must leave whole lines only, of real paths, no count
// line, no message and status 128 + n; a run that finished first is whole and
// counted. The moment is drawn from a window after the first results that
// narrows after each run that finished first and widens again after each that
// was stopped: the runs after the first results last some tens of
// milliseconds, less under load, so a fixed window would let the machine's
// speed decide how many are stopped. Runs go on past the planned number until
// half of that many were stopped midway, or the case shows nothing.
TEST(StopSignals, StoppedRunsLeaveWholeLinesAndNoCountLine) {
    const WideTree& tree = WideTree::large();
    const struct {
        int signal;
        int runs;
    } cases[] = {
        {SIGTERM, 200 / kRunsDivisor},
        {SIGINT, 200 / kRunsDivisor},
        {SIGHUP, 30 / kRunsDivisor},
        {SIGPIPE, 30 / kRunsDivisor},
    };
    constexpr auto kWidest = std::chrono::microseconds(40'000);
    constexpr auto kNarrowest = std::chrono::microseconds(50);
    const TempTree scratch;
    const std::string results = scratch.path("r");
    std::mt19937 random(42);
    for (const auto& c : cases) {
        int stopped = 0;
        int finished = 0;
        auto window = kWidest;
        for (int run = 0; run < c.runs || (stopped < c.runs / 2 && run < 4 * c.runs); ++run) {
            SCOPED_TRACE(std::string(signalName(c.signal)) + ", run " + std::to_string(run));
            std::error_code ignored;
            stdfs::remove(results, ignored);
            TrawlerProcess process({"-p", tree.root(), "-o", results});
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            for (;;) {
                std::error_code missing;  // not created yet
                const std::uintmax_t size = stdfs::file_size(results, missing);
                if ((!missing && size > 0) || std::chrono::steady_clock::now() > deadline) break;
                std::this_thread::sleep_for(100us);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(
                random() % static_cast<std::uint32_t>(window.count() + 1)));
            process.kill(c.signal);
            const RunResult result = process.wait();
            const Lines lines = readResults(tree, results);
            EXPECT_FALSE(lines.cutAtEnd) << "a line cut short, status " << result.status;
            EXPECT_EQ(lines.wrong, 0u);
            EXPECT_EQ(result.err, "");
            if (result.status == 0 || lines.counted) {
                // Finished first; a signal after the count line is dropped,
                // or, in the last moments of the process, ends it.
                ++finished;
                window = std::max(window / 2, kNarrowest);
                EXPECT_TRUE(result.status == 0 || result.status == 128 + c.signal) << result.status;
                EXPECT_TRUE(lines.counted) << "status 0 without the count line";
                EXPECT_EQ(lines.paths, tree.files());
                continue;
            }
            // Every path may be out when the stop comes, but never the count.
            ++stopped;
            window = std::min(window * 5 / 4, kWidest);
            EXPECT_EQ(result.status, 128 + c.signal);
        }
        std::cout << signalName(c.signal) << ": " << stopped << " runs stopped, " << finished
                  << " finished first\n";
        EXPECT_GE(stopped, c.runs / 2) << signalName(c.signal);
    }
}

// A signal the run was started ignoring (nohup's SIGHUP) stays ignored: the
// run, held up by a FIFO of results not yet read, goes on to its count line.
TEST(StopSignals, IgnoredSignalStaysIgnored) {
    const WideTree& tree = WideTree::small();
    TempTree scratch;
    const std::string fifo = scratch.fifo("results");
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    RunOptions options;
    options.prefix = {"bash", "-c", R"(trap '' HUP; exec "$@")", "bash"};
    TrawlerProcess process({"-p", tree.root(), "-o", fifo}, options);
    pollfd ready{reader, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << "no results came";
    process.kill(SIGHUP);
    const Lines lines = readLines(reader, tree.lineLength(), tree.root() + "/d");
    const RunResult result = process.wait();
    ::close(reader);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(lines.counted);
    EXPECT_EQ(lines.paths, tree.files());
    EXPECT_FALSE(lines.cutAtEnd);
}

// SIGKILL cannot be caught: the kernel stops a write at a page boundary, and
// a kill there still cuts the line that write began with. Writes are laid
// along the file's pages so that each crosses one boundary, inside its first
// line: on this test's runs that cut a few in a hundred killed runs, where
// batches written whole cut over a third. The figure is reported; a bound
// well between the two keeps the layout from being lost.
TEST(StopSignals, KilledRunsRarelyCutALine) {
    const WideTree& tree = WideTree::large();
    const TempTree scratch;
    const std::string results = scratch.path("r");
    const int runs = 200 / kRunsDivisor;
    std::mt19937 random(7);
    int killed = 0;
    int cut = 0;
    for (int run = 0; run < runs; ++run) {
        std::error_code ignored;
        stdfs::remove(results, ignored);
        TrawlerProcess process({"-p", tree.root(), "-o", results});
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            std::error_code missing;
            const std::uintmax_t size = stdfs::file_size(results, missing);
            if ((!missing && size > 0) || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(100us);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40'000));
        process.kill(SIGKILL);
        const RunResult result = process.wait();
        if (result.status != 128 + SIGKILL) continue;  // finished first
        ++killed;
        const Lines lines = readResults(tree, results);
        EXPECT_EQ(lines.wrong, 0u);  // a kill after the count line is no fault
        if (lines.cutAtEnd) ++cut;
    }
    std::cout << "SIGKILL: " << killed << " runs killed, " << cut << " with a cut last line\n";
    EXPECT_GE(killed, runs / 2);
    EXPECT_LE(cut, killed * 15 / 100 + 5) << "of " << killed << " killed runs";
}

// The results' reader goes away (a pipe into head): status 141 as SIGPIPE
// gives, and no message.
TEST(StopSignals, BrokenPipeEndsTheRunQuietly) {
    const WideTree& tree = WideTree::small();
    for (int run = 0; run < 5; ++run) {
        RunOptions options;
        options.prefix = {"bash", "-c", R"("$@" | head -c 1 >/dev/null; exit "${PIPESTATUS[0]}")",
                          "bash"};
        const RunResult result = runTrawler({"-p", tree.root(), "-o", "/dev/stdout"}, options);
        EXPECT_EQ(result.status, 141) << result.err;
        EXPECT_EQ(result.err, "");
    }
}

// What a terminal of the given width shows of text: the row the cursor ends
// on, whether any line went past the width, and how many rows were begun.
struct Screen {
    std::string row;
    std::size_t widest = 0;  // the furthest column written, from 1
    std::size_t rows = 1;
};

Screen show(const std::string& text) {
    Screen screen;
    std::size_t column = 0;
    for (const char c : text) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            ++screen.rows;
            screen.row.clear();
            column = 0;
        } else {
            if (column < screen.row.size()) {
                screen.row[column] = c;
            } else {
                screen.row.push_back(c);
            }
            screen.widest = std::max(screen.widest, ++column);
        }
    }
    return screen;
}

// On a terminal 30 columns wide, with the results going to a FIFO that is
// read only once the progress line is up: every draw stays within 29 columns,
// no line is left behind, and the line is erased when the run ends, by
// finishing or by SIGINT.
TEST(StopSignals, ProgressLineFitsANarrowTerminalAndIsErasedAtTheEnd) {
    const WideTree& tree = WideTree::small();
    // A signal is taken by a thread of its own while the results drain: on a
    // loaded machine the run may finish first, which says nothing of the line,
    // so that case is tried again a few times.
    constexpr int kTries = 5;
    for (int attempt = 0, interrupt = 0; interrupt < 2; ++attempt) {
        SCOPED_TRACE(interrupt ? "stopped by SIGINT" : "finished");
        TempTree scratch;
        const std::string fifo = scratch.fifo("results");
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        char name[64];
        ASSERT_EQ(::ptsname_r(master, name, sizeof name), 0);
        const int terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(terminal, 0);
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 30;
        ASSERT_EQ(::ioctl(terminal, TIOCSWINSZ, &size), 0);

        RunOptions options;
        options.stderrFd = terminal;
        TrawlerProcess process({"-p", tree.root(), "-o", fifo}, options);
        ::close(terminal);
        // The run waits on the FIFO until the line shows.
        std::string shown;
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (shown.find(" files") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd fd{master, POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) continue;
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            shown.append(buffer, static_cast<std::size_t>(n));
        }
        ASSERT_NE(shown.find(" files"), std::string::npos) << "no progress line: " << shown;
        if (interrupt) process.kill(SIGINT);
        // The results drained meanwhile, the terminal read to its end.
        const Lines lines =
            readLines(reader, tree.lineLength(), tree.root() + "/d", master, &shown);
        const RunResult result = process.wait();
        for (;;) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            shown.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(master);
        ::close(reader);
        if (interrupt && result.status == 0 && lines.counted && attempt + 1 < kTries) continue;

        EXPECT_EQ(result.status, interrupt ? 130 : 0);
        EXPECT_FALSE(lines.cutAtEnd);
        EXPECT_EQ(lines.wrong, 0u);
        EXPECT_EQ(lines.counted, !interrupt);
        if (!interrupt) {
            EXPECT_EQ(lines.paths, tree.files());
        }
        const Screen screen = show(shown);
        EXPECT_LT(screen.widest, 30u) << shown;
        EXPECT_EQ(screen.rows, 1u) << "a line was left behind: " << shown;
        EXPECT_EQ(screen.row.find_first_not_of(' '), std::string::npos)
            << "the line is still there: " << shown;
        ++interrupt;
        attempt = -1;
    }
}

// Whether the results file ends with its count line yet: only its end is read.
bool endsCounted(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff size = in.tellg();
    const std::streamoff tail = std::min<std::streamoff>(size, 32);
    std::string end(static_cast<std::size_t>(tail), '\0');
    in.seekg(size - tail);
    in.read(end.data(), tail);
    const std::size_t at = end.rfind("Found: ");
    return at != std::string::npos && end.back() == '\n';
}

// Once the count line is out the run is complete: a stop signal then waits
// for the results to be closed and the index saved, and the status is 0.
// Each run is signalled as soon as its count line is seen.
TEST(StopSignals, SignalAfterTheCountLineEndsTheRunCompleted) {
    const WideTree& tree = WideTree::small();
    const TempTree scratch;
    const std::string results = scratch.path("r");
    const std::string index = scratch.path("idx");
    // Files changed within the index's margin go unrecorded: past it, each
    // run's index holds every file, and saving it takes a while.
    std::this_thread::sleep_for(2200ms);
    for (const bool indexed : {false, true}) {
        for (int run = 0; run < 20 / kRunsDivisor; ++run) {
            const int signal = run % 2 == 0 ? SIGTERM : SIGINT;
            SCOPED_TRACE(std::string(indexed ? "with" : "without") + " an index, run " +
                         std::to_string(run) + ", " + signalName(signal));
            std::error_code ignored;
            stdfs::remove(results, ignored);
            stdfs::remove(index, ignored);
            std::vector<std::string> args = {"-p", tree.root(), "-o", results};
            if (indexed) args.push_back("--index=" + index);
            TrawlerProcess process(args);
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (!endsCounted(results) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(50us);
            }
            process.kill(signal);
            const RunResult result = process.wait();
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.err, "");
            const Lines lines = readResults(tree, results);
            EXPECT_TRUE(lines.counted);
            EXPECT_EQ(lines.paths, tree.files());
            if (!indexed) continue;
            // The index was saved whole: the next run takes it without a word.
            const RunResult again = runTrawler(
                {"-p", tree.root(), "-o", scratch.path("again"), "--index=" + index, "-is", "x"});
            EXPECT_EQ(again.status, 0);
            EXPECT_EQ(again.err, "");
        }
    }
}

}  // namespace

}  // namespace trawler

#endif  // _WIN32
