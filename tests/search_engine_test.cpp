#include "search/engine/search_engine.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "search/engine/test_hooks.h"
#include "search/index/index_filter.h"
#include "search/match/chunk_scanner.h"
#include "search/match/matcher.h"
#include "search/output/diagnostics.h"
#include "search/output/results_file.h"
#include "search/system/platform.h"
#include "search/walker.h"
#include "test_support.h"

namespace trawler {

namespace {

struct Outcome {
    std::string results;
    std::string messages;
};

// Ends the test binary with a failure if a run hangs, as one whose scheduler
// lets the directory the writer waits for wait behind others would: well
// before CTest's own timeout, and with the reason.
class Watchdog {
  public:
    Watchdog()
        : thread_([this] {
              std::unique_lock lock(mutex_);
              if (!done_.wait_for(lock, kLimit, [this] { return finished_; })) {
                  std::fputs("watchdog: an engine run did not finish within 120 s\n", stderr);
                  std::_Exit(1);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    // Ample for Wine on a busy machine, where a run that takes a second here
    // has taken over 30 s; still well before CTest's timeout (300 s).
    static constexpr std::chrono::seconds kLimit{120};
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;  // last: it starts once the rest is ready
};

// How a run is shaped: its tuning, and whether files are read as from a cold cache.
struct Shape {
    Tuning tuning;
    bool opensWait = false;
};

// For messages: 0 when the engine decides.
unsigned workerCount(const Shape& shape) { return shape.tuning.workers.value_or(0); }

SearchRequest request(const std::string& root, std::string_view pattern, ResultsSink& sink,
                      const Tuning& tuning, FileFilter* filter = nullptr) {
    SearchRequest request;
    request.filter = filter;
    request.root = root;
    request.patterns.patterns = {std::string(pattern)};
    request.sink = &sink;
    request.tuning = tuning;
    return request;
}

Outcome runEngine(const std::string& root, const std::string& output, std::string_view pattern,
                  const Shape& shape, FileFilter* filter = nullptr) {
    const Watchdog watchdog;
    std::ostringstream messages;
    Diagnostics diagnostics(messages);
    ResultsFile results(diagnostics);
    EXPECT_FALSE(results.open(output));
    SearchEngine engine(request(root, pattern, results, shape.tuning, filter),
                        TestHooks{.opensWait = shape.opensWait});
    EXPECT_FALSE(engine.run());
    EXPECT_FALSE(results.close());
    return {readFile(output), messages.str()};
}

// The sequential answer: the listing of collectFiles, each file scanned in turn.
std::vector<std::string> sequentialMatches(const std::string& root, std::string_view pattern,
                                           Diagnostics& diagnostics) {
    std::vector<std::string> files;
    collectFiles(root, files, diagnostics);
    const Matcher matcher(pattern);
    ChunkScanner scanner(matcher);
    std::vector<std::string> found;
    for (const std::string& file : files) {
        const ScanResult result = scanner.scanPath(file);
        if (result.error) diagnostics.warn(file, result.error);
        if (result.found) found.push_back(file);
    }
    return found;
}

Outcome sequential(const std::string& root, std::string_view pattern) {
    std::ostringstream messages;
    Diagnostics diagnostics(messages);
    const std::vector<std::string> found = sequentialMatches(root, pattern, diagnostics);
    return {expectedResults(found), messages.str()};
}

// A tree with most of what makes the walk order hard: nesting, links to files
// and directories reached twice, a loop, a dangling link, a FIFO, and enough
// files for the workers to overtake one another.
void buildTree(TempTree& tree) {
    for (int d = 0; d < 30; ++d) {
        for (int f = 0; f < 100; ++f) {
            const std::string name =
                "t/d" + std::to_string(d) + "/s" + std::to_string(f % 7) + "/f" + std::to_string(f);
            tree.file(name, (d * 100 + f) % 3 ? "nothing" : "a needle here");
        }
    }
    tree.file("t/big", std::string(3 << 20, 'x') + "needle");
    try {
        tree.link("../d3", "t/d1/again");
        tree.link("../../d2/s1/f1", "t/d4/s0/file-link");
        tree.link("../..", "t/d5/s2/loop");
        tree.link("missing", "t/d6/dangling");
    } catch (const std::exception&) {
#ifndef _WIN32
        throw;
#endif
        // Wine makes no links: the tree goes without them there.
    }
#ifndef _WIN32
    tree.fifo("t/d7/pipe");  // Windows has no FIFOs in its file systems
#endif
}

// Worker counts, split files, small chunks, and budgets so small that nearly
// every listing waits for the writer, with directories published a few
// entries at a time; and files read as from a cold cache, by the worker that
// found them or handed to read threads.
// Read threads are left out (0) unless a shape names them, so the workers'
// own reads are covered too.
using Budget = Scheduler::Budget;
const Shape kShapes[] = {
    {{.workers = 1, .readThreads = 0}, true},
    {{.workers = 2, .readThreads = 3, .splitThreshold = 1 << 20, .chunkSize = 4096}, true},
    {{.workers = 4,
      .readThreads = 48,
      .budget = Budget{.bytes = 16 << 10, .directories = 4},
      .segmentEntries = 7},
     true},
    {{.workers = 1, .readThreads = 0}},
    {{.workers = 2, .readThreads = 0, .splitThreshold = 1 << 20, .chunkSize = 4096}},
    {{.workers = 3, .readThreads = 0}},
    {{.workers = 8, .readThreads = 0, .splitThreshold = 64 << 10, .chunkSize = 1024}},
    {{.workers = 16, .readThreads = 0}},
    {{.workers = 1,
      .readThreads = 0,
      .budget = Budget{.bytes = 1, .directories = 1},
      .segmentEntries = 3}},
    {{.workers = 4,
      .readThreads = 0,
      .budget = Budget{.bytes = 16 << 10, .directories = 4},
      .segmentEntries = 7}},
    {{.workers = 16,
      .readThreads = 0,
      .budget = Budget{.bytes = 1, .directories = 1},
      .segmentEntries = 1}},
    // Everything the engine's to decide, as the tool runs it.
    {{}},
};

void expectSequentialAnswers(const TempTree& tree, int repeats) {
    for (const std::string pattern : {"needle", "", "absent"}) {
        const Outcome expected = sequential(tree.path("t"), pattern);
        for (const Shape& shape : kShapes) {
            for (int repeat = 0; repeat < repeats; ++repeat) {
                const Outcome got = runEngine(tree.path("t"), tree.path("out"), pattern, shape);
                EXPECT_EQ(got.results, expected.results)
                    << workerCount(shape) << " workers, pattern '" << pattern << "'";
                EXPECT_EQ(got.messages, expected.messages) << workerCount(shape) << " workers";
            }
        }
    }
}

TEST(SearchEngineTest, EveryWorkerCountGivesTheSequentialAnswer) {
    TempTree tree;
    buildTree(tree);
    expectSequentialAnswers(tree, 3);
}

// With an index built at one shape and files changed behind its back, every
// shape still gives the sequential answer, and refreshes it as it goes.
TEST(SearchEngineTest, EveryShapeGivesTheSequentialAnswerWithAnIndex) {
    if (!stampsSupported()) GTEST_SKIP() << "no index on this system";
    TempTree tree;
    buildTree(tree);
    // Change times older than the index's margin: the files are trusted.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    const std::string indexPath = tree.path("index");
    [[maybe_unused]] const bool linked = std::filesystem::is_symlink(tree.path("t/d1/again"));
    std::uint64_t skipped = 0;
    auto indexed = [&](std::string_view pattern, const Shape& shape) {
        std::ostringstream said;
        Diagnostics diagnostics(said);
        const std::unique_ptr<IndexFilter> index = IndexFilter::open(
            indexPath, tree.path("t"), PatternSet{{std::string(pattern)}}, false, diagnostics);
        EXPECT_TRUE(index);
        if (!index) return Outcome{};
        Outcome outcome = runEngine(tree.path("t"), tree.path("out"), pattern, shape, index.get());
        index->finish();
        EXPECT_EQ(said.str(), "");  // loaded, and saved
        skipped = index->index().skipped();
        return outcome;
    };
    indexed("needle", kShapes[5]);
    EXPECT_EQ(skipped, 0u);  // nothing to skip by yet
    // Same sizes, modification times put back: only the change times differ.
    for (const char* name : {"t/d0/s1/f1", "t/d9/s3/f94", "t/d29/s0/f98"}) {
        const auto mtime = std::filesystem::last_write_time(tree.path(name));
        writeFile(tree.path(name), "needled");
        std::filesystem::last_write_time(tree.path(name), mtime);
    }
    for (const std::string pattern : {"needle", "absent", "ne"}) {
        const Outcome expected = sequential(tree.path("t"), pattern);
        for (const Shape& shape : kShapes) {
            const Outcome got = indexed(pattern, shape);
            EXPECT_EQ(got.results, expected.results)
                << workerCount(shape) << " workers, pattern '" << pattern << "'";
            EXPECT_EQ(got.messages, expected.messages) << workerCount(shape) << " workers";
            // The index is at work: every file without the pattern is skipped,
            // the 2,000 with neither but the three rewritten, and more where
            // a link leads into d3 again (not under Wine, which makes none).
            // Windows sets a mapped file's times lazily, and no file changed
            // within kLazyTimesWindowNs is trusted: none of these yet.
#ifdef _WIN32
            EXPECT_EQ(skipped, 0u) << workerCount(shape) << " workers";
#else
            if (pattern != "ne") {
                EXPECT_GE(skipped, linked ? 2001u : 1997u) << workerCount(shape) << " workers";
            }
#endif
        }
    }
}

// An index that cannot be used is said once, however many workers the run
// has; the answer is whole, and the index written in its place loads
// without a word.
TEST(SearchEngineTest, AnUnusableIndexIsSaidOnceWithAnyNumberOfWorkers) {
    if (!stampsSupported()) GTEST_SKIP() << "no index on this system";
    TempTree tree;
    buildTree(tree);
    const std::string indexPath = tree.path("index");
    const Outcome expected = sequential(tree.path("t"), "needle");
    auto open = [&](Diagnostics& diagnostics) {
        return IndexFilter::open(indexPath, tree.path("t"), PatternSet{{"needle"}}, false,
                                 diagnostics);
    };
    for (const Shape& shape : kShapes) {
        writeFile(indexPath, "not an index at all");
        std::ostringstream said;
        Diagnostics diagnostics(said);
        const std::unique_ptr<IndexFilter> index = open(diagnostics);
        ASSERT_TRUE(index);
        const Outcome got =
            runEngine(tree.path("t"), tree.path("out"), "needle", shape, index.get());
        index->finish();
        EXPECT_EQ(got.results, expected.results) << workerCount(shape) << " workers";
        const std::string text = said.str();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_NE(text.find("not an index"), std::string::npos) << text;
        // Rewritten by that run: the next loads it without a word.
        std::ostringstream again;
        Diagnostics quiet(again);
        const std::unique_ptr<IndexFilter> next = open(quiet);
        ASSERT_TRUE(next);
        EXPECT_EQ(runEngine(tree.path("t"), tree.path("out"), "needle", shape, next.get()).results,
                  expected.results);
        next->finish();
        EXPECT_EQ(again.str(), "");
    }
}

// One directory of more files than a segment holds, listed and scanned in
// pieces, beside many small directories.
TEST(SearchEngineTest, GiantDirectoryAndManyFilesGiveTheSequentialAnswer) {
    TempTree tree;
    for (int f = 0; f < 10000; ++f) {
        tree.file("t/giant/f" + std::to_string(f), f % 7 ? "nothing" : "a needle");
    }
    for (int d = 0; d < 100; ++d) {
        for (int f = 0; f < 30; ++f) {
            tree.file("t/many/d" + std::to_string(d) + "/f" + std::to_string(f),
                      (d + f) % 5 ? "nothing" : "a needle");
        }
    }
    expectSequentialAnswers(tree, 1);
}

// Every file holds its own path as a line, so a pattern made of one path and a
// line end is in that file, and in the results file only once that path's line
// has been written to it. `inTree` is where the walk meets the results file:
// the file itself, or a hard link to it.
void checkOwnScan(TempTree& tree, const std::string& output, const std::string& inTree) {
    for (int d = 0; d < 20; ++d) {
        for (int f = 0; f < 50; ++f) {
            const std::string rel = "t/d" + std::to_string(d) + "/f" + std::to_string(f);
            tree.file(rel, tree.path(rel) + kLineEnd);
        }
    }
    std::ostringstream ignored;
    Diagnostics diagnostics(ignored);
    std::vector<std::string> files;
    collectFiles(tree.path("t"), files, diagnostics);
    const auto at = std::find(files.begin(), files.end(), inTree);
    ASSERT_NE(at, files.end());
    // The file just before it in the walk (or just after, when it comes first).
    const bool first = at == files.begin();
    const std::string neighbour = first ? *(at + 1) : *(at - 1);
    const std::string expected =
        first ? expectedResults({neighbour}) : expectedResults({neighbour, inTree});
    for (const Shape& shape : kShapes) {
        for (int repeat = 0; repeat < 5; ++repeat) {
            EXPECT_EQ(runEngine(tree.path("t"), output, neighbour + kLineEnd, shape).results,
                      expected)
                << workerCount(shape) << " workers";
        }
    }
}

TEST(SearchEngineTest, ResultsFileInTheTreeSeesExactlyTheLinesBeforeIt) {
    TempTree tree;
    const std::string output = tree.file("t/d10/out");
    checkOwnScan(tree, output, output);
}

TEST(SearchEngineTest, HardLinkToTheResultsFileIsScannedAsTheResultsFile) {
    TempTree tree;
    const std::string output = tree.file("out");
    const std::string link = tree.path("t/d7/link");
    tree.dir("t/d7");
    std::filesystem::create_hard_link(output, link);
    checkOwnScan(tree, output, link);
}

#ifndef _WIN32
// A directory replaced by a symbolic link after its parent listed it, just
// before it is listed itself: what the run writes is what the sequential walk
// gives for the tree as it ends, every path canonical, never a path through
// the link. The tree is a chain (t, t/a, t/a/d), so the third task is the
// listing of t/a/d at every worker count.
TEST(SearchEngineTest, DirectorySwappedForALinkBeforeItsListingIsNamedCanonically) {
    const struct {
        const char* name;
        const char* target;  // of the link put in t/a/d's place
    } cases[] = {
        {"a link to a directory outside the tree", "../../elsewhere"},
        {"a link to a link to it", "../../hop"},
        {"a link to an absolute path", "ABSOLUTE"},
        {"a link to its parent: a loop", ".."},
        {"a dangling link", "nowhere"},
        {"a link to a file", "../../elsewhere/f0"},
    };
    for (const auto& c : cases) {
        for (unsigned workers : {1u, 2u, 0u}) {
            TempTree tree;
            for (int f = 0; f < 3; ++f) {
                tree.file("t/a/d/f" + std::to_string(f), "needle");
                tree.file("elsewhere/f" + std::to_string(f), "needle");
            }
            tree.link("elsewhere", "hop");
            const std::string target =
                std::string(c.target) == "ABSOLUTE" ? tree.path("elsewhere") : c.target;
            std::atomic<int> tasks{0};
            TestHooks hooks;
            hooks.beforeTask = [&] {
                if (tasks.fetch_add(1) != 2) return;
                std::filesystem::remove_all(tree.path("t/a/d"));
                tree.link(target, "t/a/d");
            };
            Tuning tuning;
            if (workers != 0) tuning.workers = workers;
            std::ostringstream messages;
            Diagnostics diagnostics(messages);
            ResultsFile results(diagnostics);
            ASSERT_FALSE(results.open(tree.path("out")));
            SearchEngine engine(request(tree.path("t"), "needle", results, tuning), hooks);
            {
                const Watchdog watchdog;
                EXPECT_FALSE(engine.run());
            }
            ASSERT_FALSE(results.close());
            ASSERT_GT(tasks.load(), 2) << c.name << ": t/a/d was never listed";
            const Outcome expected = sequential(tree.path("t"), "needle");
            EXPECT_EQ(readFile(tree.path("out")), expected.results) << c.name << ", " << workers;
            EXPECT_EQ(messages.str(), expected.messages) << c.name << ", " << workers;
        }
    }
}
#endif

// An allocation that fails on a worker stops the run: the failure reaches the
// caller, and the results file holds whole lines of the right answer only.
TEST(SearchEngineTest, FailureOnAWorkerStopsTheRunWithWholeLinesWritten) {
    TempTree tree;
    buildTree(tree);
    const std::string expected = sequential(tree.path("t"), "needle").results;
    for (unsigned workers : {1u, 4u, 16u}) {
        for (int failAt : {1, 40, 400}) {
            std::atomic<int> tasks{0};
            TestHooks hooks;
            hooks.beforeTask = [&tasks, failAt] {
                if (tasks.fetch_add(1) + 1 == failAt) throw std::bad_alloc();
            };
            std::ostringstream messages;
            Diagnostics diagnostics(messages);
            ResultsFile results(diagnostics);
            ASSERT_FALSE(results.open(tree.path("out")));
            SearchEngine engine(request(tree.path("t"), "needle", results, {.workers = workers}),
                                hooks);
            const Watchdog watchdog;
            EXPECT_THROW(engine.run(), std::bad_alloc)
                << workers << " workers, failing task " << failAt;
            ASSERT_FALSE(results.close());
            const std::string written = readFile(tree.path("out"));
            EXPECT_EQ(expected.compare(0, written.size(), written), 0)
                << workers << " workers, failing task " << failAt << ": " << written;
            EXPECT_TRUE(written.empty() || written.back() == '\n');
        }
    }
}

// Keeps what it is given, and wants no more once it holds `limit` results.
class StoppingSink final : public ResultsSink {
  public:
    explicit StoppingSink(std::size_t limit) : limit_(limit) {}
    std::error_code result(std::string_view path) override {
        results.emplace_back(path);
        return {};
    }
    void warning(std::string_view subject, std::string_view reason) override {
        warnings.push_back(std::string(subject) + ": " + std::string(reason));
    }
    std::error_code finish(long long count) override {
        counts.push_back(count);
        return {};
    }
    bool wantsMore() const override { return results.size() < limit_; }

    std::vector<std::string> results;
    std::vector<std::string> warnings;
    std::vector<long long> counts;  // one per finish

  private:
    std::size_t limit_;
};

// A sink that wants no more ends the run at once: it holds exactly the first
// results of the sequential answer, and is finished once with their count,
// whatever the workers have found beyond them. A sink with no file of its own
// has nothing in the tree taken for it.
TEST(SearchEngineTest, SinkThatWantsNoMoreGetsTheFirstResultsAndTheirCount) {
    TempTree tree;
    buildTree(tree);
    std::ostringstream ignored;
    Diagnostics diagnostics(ignored);
    const std::vector<std::string> all = sequentialMatches(tree.path("t"), "needle", diagnostics);
    ASSERT_GT(all.size(), 3u);
    for (const std::size_t limit : {std::size_t{1}, std::size_t{3}, all.size(), all.size() + 1}) {
        const std::size_t kept = std::min(limit, all.size());
        const std::vector<std::string> expected(all.begin(), all.begin() + static_cast<long>(kept));
        for (const Shape& shape : kShapes) {
            StoppingSink sink(limit);
            SearchEngine engine(request(tree.path("t"), "needle", sink, shape.tuning),
                                TestHooks{.opensWait = shape.opensWait});
            const Watchdog watchdog;
            EXPECT_FALSE(engine.run());
            EXPECT_EQ(sink.results, expected)
                << "limit " << limit << ", " << workerCount(shape) << " workers";
            EXPECT_EQ(sink.counts, std::vector<long long>{static_cast<long long>(kept)});
        }
    }
}

// Places the pattern across the boundaries between the parts of a split file.
void checkSplitBoundaries(const std::string& pattern) {
    TempTree tree;
    const std::size_t chunk = 64;
    const std::size_t size = std::size_t{64} * 1024;
    const Shape shape{{.workers = 4, .splitThreshold = 1024, .chunkSize = chunk}};
    // Parts are whole chunks, so every boundary between parts is a multiple of
    // the chunk size: place the pattern across each such offset in turn.
    const std::size_t firstBoundary = (pattern.size() + chunk - 1) / chunk * chunk;
    for (std::size_t boundary = firstBoundary; boundary < size; boundary += chunk * 37) {
        for (std::size_t before : {std::size_t{1}, pattern.size() / 2, pattern.size() - 1}) {
            std::string contents(size, '.');
            contents.replace(boundary - before, pattern.size(), pattern);
            const std::string file = tree.file("t/f", contents);
            EXPECT_EQ(runEngine(tree.path("t"), tree.path("out"), pattern, shape).results,
                      expectedResults({file}))
                << "boundary " << boundary << ", " << before << " bytes before it";
        }
    }
    const std::string file = tree.file("t/f", std::string(size, '.') + pattern);
    EXPECT_EQ(runEngine(tree.path("t"), tree.path("out"), pattern, shape).results,
              expectedResults({file}));
    tree.file("t/f", std::string(size, '.'));
    EXPECT_EQ(runEngine(tree.path("t"), tree.path("out"), pattern, shape).results,
              expectedResults({}));
}

TEST(SearchEngineTest, SplitFileFindsMatchesStraddlingEveryBoundary) {
    // A pattern shorter than a chunk, and one longer, read a chunk at a time.
    for (const std::string& pattern :
         {std::string("0123456789abcdefghij"), std::string(99, '-') + "!"}) {
        checkSplitBoundaries(pattern);
    }
}

// A split file whose path comes to name something else while its parts are
// read, as in a log rotation: every part reads the file that was opened, so
// the match at its end is found, nothing is warned about, and nothing the
// path reaches afterwards (an endless device, say) is read.
TEST(SearchEngineTest, SplitFileMovedAsideIsReadWhole) {
    TempTree tree;
    const std::size_t size = std::size_t{64} * 1024;
    const struct {
        const char* name;
        void (*replace)(TempTree& tree);
    } cases[] = {
        {"renamed, then an empty file made in its place",
         [](TempTree& tree) {
             std::filesystem::rename(tree.path("t/f"), tree.path("f.1"));
             tree.file("t/f");
         }},
        {"deleted", [](TempTree& tree) { std::filesystem::remove(tree.path("t/f")); }},
#ifndef _WIN32
        {"renamed, then a link to an endless device made in its place",
         [](TempTree& tree) {
             std::filesystem::rename(tree.path("t/f"), tree.path("f.1"));
             tree.link("/dev/zero", "t/f");
         }},
#endif
    };
    for (const auto& c : cases) {
        for (unsigned workers : {2u, 4u, 8u}) {
            const std::string file = tree.file("t/f", std::string(size, '.') + "needle");
            const Tuning tuning{.workers = workers, .splitThreshold = 1024, .chunkSize = 64};
            // One directory and one file: the first two tasks list it and open
            // the file; every later one is a part, which then finds the path
            // replaced.
            std::atomic<int> tasks{0};
            TestHooks hooks;
            hooks.beforeTask = [&] {
                if (tasks.fetch_add(1) == 2) c.replace(tree);
            };
            std::ostringstream messages;
            Diagnostics diagnostics(messages);
            ResultsFile results(diagnostics);
            ASSERT_FALSE(results.open(tree.path("out")));
            SearchEngine engine(request(tree.path("t"), "needle", results, tuning), hooks);
            const Watchdog watchdog;
            EXPECT_FALSE(engine.run());
            ASSERT_FALSE(results.close());
            const Outcome outcome{readFile(tree.path("out")), messages.str()};
            EXPECT_EQ(outcome.results, expectedResults({file})) << c.name << ", " << workers;
            EXPECT_EQ(outcome.messages, "") << c.name << ", " << workers;
            EXPECT_GT(tasks.load(), 2) << "the file was not split";
            std::filesystem::remove(tree.path("t/f"));
        }
    }
}

#ifndef _WIN32
// Lowers the limit on open files for as long as it lives, so that exactly
// extra more can be opened. Descriptors open at or above a limit do not
// count against it, so it is lowered a step at a time.
class OpenFileLimit {
  public:
    explicit OpenFileLimit(std::size_t extra) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        struct rlimit lowered = saved_;
        lowered.rlim_cur = openFileLimit() - freeDescriptors() + extra;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        while (freeDescriptors() > extra) {
            --lowered.rlim_cur;
            ::setrlimit(RLIMIT_NOFILE, &lowered);
        }
    }
    ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    OpenFileLimit(const OpenFileLimit&) = delete;
    OpenFileLimit& operator=(const OpenFileLimit&) = delete;

  private:
    struct rlimit saved_ {};
};

// With a descriptor or a few to spare beside the results file, listings that
// pause for the budget close their directory and open it again at the place
// they left, scanners keep no directory open, large files are not split, and
// every file is found as the sequential walk finds it; with one, the run
// stops at once.
TEST(SearchEngineTest, FewDescriptorsGiveTheSequentialAnswer) {
    TempTree tree;
    buildTree(tree);
    tree.file("t/huge/split", std::string(3 << 20, 'y') + "needle");
    for (int f = 0; f < 500; ++f) {
        tree.file("t/huge/f" + std::to_string(f), f % 9 ? "nothing" : "a needle");
    }
    const Outcome expected = sequential(tree.path("t"), "needle");
    const Shape shapes[] = {
        {{.workers = 1,
          .readThreads = 0,
          .budget = Budget{.bytes = 1, .directories = 1},
          .segmentEntries = 3}},
        {{.workers = 4,
          .readThreads = 2,
          .splitThreshold = 1 << 20,
          .budget = Budget{.bytes = 16 << 10, .directories = 4},
          .segmentEntries = 7}},
        {{.workers = 16,
          .readThreads = 0,
          .splitThreshold = 1 << 20,
          .budget = Budget{.bytes = 1, .directories = 1},
          .segmentEntries = 1}},
        {{.workers = 4, .readThreads = 4, .splitThreshold = 1 << 20}, true},
    };
    // One for the results file, and what each thread may then hold.
    for (const std::size_t spare : {2, 3, 4, 8}) {
        for (const Shape& shape : shapes) {
            Outcome got;
            {
                const OpenFileLimit limit(1 + spare);
                got = runEngine(tree.path("t"), tree.path("out"), "needle", shape);
            }
            EXPECT_EQ(got.results, expected.results)
                << spare << " spare, " << workerCount(shape) << " workers";
            EXPECT_EQ(got.messages, expected.messages) << spare << " spare";
        }
    }
    std::ostringstream messages;
    Diagnostics diagnostics(messages);
    ResultsFile results(diagnostics);
    ASSERT_FALSE(results.open(tree.path("out")));
    const OpenFileLimit limit(1);
    SearchEngine engine(request(tree.path("t"), "needle", results, {}));
    // The message, with the limit and what is needed, is the end-to-end test's.
    EXPECT_THROW((void)engine.run(), std::runtime_error);
}
#endif

}  // namespace

}  // namespace trawler
