// The binary as one stage of a pipeline: results on standard output, paths
// ended by NUL bytes, exit statuses a script can act on, and quiet runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace trawler {

namespace {

namespace stdfs = std::filesystem;

class Pipeline : public ::testing::Test {
  protected:
    // A search of the tree's "t" directory with the given arguments after -p.
    RunResult search(std::vector<std::string> args, const RunOptions& options = {}) {
        args.insert(args.begin(), {"-p", root()});
        return runTrawler(args, options);
    }
    std::string root() const { return tree_.path("t"); }

    // Runs the binary under "sh -c script", which gets the binary and its
    // arguments as "$@" after the words given.
    static RunOptions shell(const std::string& script, std::vector<std::string> words = {}) {
        RunOptions options;
        options.prefix = {"sh", "-c", script, "sh"};
        options.prefix.insert(options.prefix.end(), words.begin(), words.end());
        return options;
    }

    TempTree tree_;
};

#ifndef _WIN32
// Whether a tool the test needs is there: the command runs and succeeds.
bool commandRuns(const std::string& command) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): on the test's thread, before it starts another
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The paths of a results file, without its count line.
std::vector<std::string> resultLines(const std::string& file) {
    std::vector<std::string> lines = splitLines(readFile(file));
    if (!lines.empty()) lines.pop_back();  // the count line
    return lines;
}
#endif

// "-o -" writes to standard output exactly what the results file would hold.
TEST_F(Pipeline, StandardOutputHoldsTheBytesOfTheResultsFile) {
    tree_.file("t/a", "needle");
    tree_.file("t/sub/b", "x needle");
    tree_.file("t/sub/c", "none");
#ifndef _WIN32
    tree_.file("t/line\nend", "needle");
#endif
    for (int i = 0; i < 50; ++i) tree_.file("t/many/f" + std::to_string(i), i % 2 ? "needle" : "");
    const std::string file = tree_.path("out.txt");
    const std::vector<std::vector<std::string>> cases = {
        {"-is", "needle"}, {"-is", "absent"}, {}, {"-is", "needle", "--null"}};
    for (const std::vector<std::string>& args : cases) {
        std::vector<std::string> toFile = args;
        toFile.insert(toFile.end(), {"-o", file});
        std::vector<std::string> toStdout = args;
        toStdout.insert(toStdout.end(), {"-o", "-"});
        const RunResult written = search(toFile);
        const RunResult printed = search(toStdout);
        const std::string name = args.empty() ? "(empty pattern)" : args.back();
        EXPECT_EQ(written.status, 0) << name;
        EXPECT_EQ(printed.status, 0) << name;
        EXPECT_EQ(printed.err, "") << name;
        EXPECT_EQ(printed.out, readFile(file)) << name;
        EXPECT_NE(printed.out, "") << name;
    }
    EXPECT_FALSE(stdfs::exists(tree_.path("-")));
    EXPECT_FALSE(stdfs::exists(root() + "/-"));
}

// "--null": each path ends in a NUL byte and no count line follows, so a name
// holding a line end or a space reaches xargs -0 whole.
TEST_F(Pipeline, NulEndedPathsPassThroughXargs) {
    std::vector<std::string> names = {tree_.file("t/with space", "needle"),
                                      tree_.file("t/sub/plain", "needle")};
#ifndef _WIN32
    // Names Windows does not take: a line end, and one like the count line.
    names.push_back(tree_.file("t/two\nlines", "needle"));
    names.push_back(tree_.file("t/sub/Found: 1", "needle"));
    // Split on line ends, as the results file is, the first would be two paths.
    ASSERT_EQ(search({"-is", "needle", "-o", tree_.path("lines.txt")}).status, 0);
    ASSERT_EQ(resultLines(tree_.path("lines.txt")).size(), names.size() + 1);
#endif
    tree_.file("t/other", "x");

    const RunResult file = search({"-is", "needle", "--null", "-o", tree_.path("nul-ended.txt")});
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(file.err, "");  // the count goes to standard error only on a terminal
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    std::string nulFile = readFile(tree_.path("nul-ended.txt"));
    ASSERT_FALSE(nulFile.empty());
    EXPECT_EQ(nulFile.back(), '\0');
    std::vector<std::string> got;
    for (std::size_t at = 0, end; (end = nulFile.find('\0', at)) != std::string::npos; at = end + 1)
        got.push_back(nulFile.substr(at, end - at));
    std::vector<std::string> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, expected);

#ifndef _WIN32
    // Each path as xargs -0 hands it on, one argument each, in the file's order.
    const RunResult piped = search({"-is", "needle", "-o", "-", "--null"},
                                   shell(R"("$@" | xargs -0 -n 1 printf '<%s>\n')"));
    EXPECT_EQ(piped.status, 0) << piped.err;
    std::string bracketed;
    for (const std::string& path : got) bracketed += "<" + path + ">\n";
    EXPECT_EQ(piped.out, bracketed);
#endif
}

// A root that cannot be searched at all is an error, not a search without
// matches: status 2 and the system's reason, and still the count line.
TEST_F(Pipeline, UnusableRootGivesStatusTwo) {
    const std::string file = tree_.file("plain", "x");
    tree_.file("locked/f", "x");
#ifndef _WIN32
    tree_.chmod("locked", 0);
    tree_.chmod("", 0777);  // nobody writes the results beside it
#endif
    const struct {
        std::string root, err;  // err: how standard error begins
        bool unprivileged = false;
    } cases[] = {
        {tree_.path("missing"), "trawler: " + tree_.path("missing") + ": "},
        {file, "trawler: " + file + ": "},
        {file + "/below", "trawler: " + file + "/below: "},
        {"", "trawler: "},
        {tree_.path("locked"), "trawler: " + tree_.path("locked") + ": Permission denied", true},
    };
    const std::string whyNot = whyNoPrivilegeDrop();
    const std::string results = tree_.path("out.txt");
    for (const auto& c : cases) {
        if (c.unprivileged && !whyNot.empty()) continue;
        const RunOptions options{.unprivileged = c.unprivileged};
        const RunResult run = runTrawler({"-p", c.root, "-is", "x", "-o", results}, options);
        EXPECT_EQ(run.status, 2) << c.root;
        EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << c.root << ": " << run.err;
        EXPECT_EQ(splitLines(run.err).size(), 1u) << run.err;
        EXPECT_EQ(readFile(results), std::string("Found: 0") + kLineEnd) << c.root;
        stdfs::remove(results);
        // On standard output, and in a quiet run, which writes nothing.
        const RunResult printed = runTrawler({"-p", c.root, "-is", "x", "-o", "-"}, options);
        EXPECT_EQ(printed.status, 2) << c.root;
        EXPECT_EQ(printed.out, std::string("Found: 0") + kLineEnd) << c.root;
        const RunResult quiet =
            runTrawler({"-p", c.root, "-is", "x", "-q", "-o", results}, options);
        EXPECT_EQ(quiet.status, 2) << c.root;
        EXPECT_EQ(quiet.out, "") << c.root;
        EXPECT_FALSE(stdfs::exists(results)) << c.root;
    }
    if (!whyNot.empty()) GTEST_SKIP() << "the unreadable root runs as nobody: " << whyNot;
}

#ifndef _WIN32
// Files of the tree that a run opened, counted from its system calls.
std::size_t filesOpened(const std::string& trace, const std::string& marker) {
    std::ifstream in(trace);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find(marker) != std::string::npos && line.find("= -1") == std::string::npos) {
            ++count;
        }
    }
    return count;
}
#endif

// "-q": no results file, the status tells, and a match ends the run there:
// the files after it in the walk are not opened.
TEST_F(Pipeline, QuietRunStopsAtTheFirstMatch) {
#ifdef _WIN32
    GTEST_SKIP() << "counts the files opened with strace";
#else
    if (!commandRuns("strace -V")) GTEST_SKIP() << "needs strace";
    // Two directories; the one listed first holds the match ten levels down,
    // the other 20,000 files, which a run without -q reads.
    tree_.dir("t/x1");
    tree_.dir("t/x2");
    std::vector<std::string> order;
    for (const auto& entry : stdfs::directory_iterator(root())) {
        order.push_back(entry.path().filename().string());
    }
    std::string deep = "t/" + order[0];
    for (int level = 0; level < 10; ++level) deep += "/level" + std::to_string(level);
    tree_.file(deep + "/needle-file", "a needle");
    constexpr int kWide = 20000;
    for (int d = 0; d < kWide / 500; ++d) {
        for (int f = 0; f < 500; ++f) {
            tree_.file("t/" + order[1] + "/d" + std::to_string(d) + "/wide-" + std::to_string(f),
                       "hay");
        }
    }
    const std::string trace = tree_.path("trace");
    // The leak checker of a sanitized build cannot run under ptrace: off there.
    const RunOptions traced =
        shell(R"(t=$1; shift; ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" )"
              R"(exec strace -f -qq -e trace=openat,openat2,open -o "$t" "$@")",
              {trace});
    const std::string results = tree_.path("out.txt");

    const RunResult found = search({"-is", "needle", "-q", "-o", results}, traced);
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out, "");
    EXPECT_EQ(found.err, "");
    EXPECT_FALSE(stdfs::exists(results));
    const std::size_t opened = filesOpened(trace, "wide-");
    std::cout << "a quiet run that found the pattern opened " << opened << " of " << kWide
              << " other files\n";
    EXPECT_LT(opened, std::size_t{kWide / 4});

    // The same count without -q reads them all, so the count does see opens.
    const RunResult whole = search({"-is", "needle", "-o", results}, traced);
    EXPECT_EQ(whole.status, 0);
    EXPECT_GE(filesOpened(trace, "wide-"), std::size_t{kWide});

    const RunResult none = search({"-is", "absent", "-q"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "");
#endif
}

// Standard output is used as it is: never truncated, and when it is a file in
// the tree it is met as the results file, scanned at its turn.
TEST_F(Pipeline, StandardOutputIntoTheTreeIsTheResultsFile) {
#ifdef _WIN32
    GTEST_SKIP() << "redirects standard output with sh";
#else
    // Paths hold the pattern, so the results file matches once a line is in it.
    for (int i = 0; i < 30; ++i) tree_.file("t/m" + std::to_string(i), "/t/");
    const std::string out = root() + "/out.txt";
    ASSERT_EQ(search({"-is", "/t/", "-o", out}).status, 0);
    const std::string byFile = readFile(out);
    EXPECT_NE(byFile.find(out + kLineEnd), std::string::npos) << byFile;
    for (int repeat = 0; repeat < 3; ++repeat) {
        const RunResult run =
            search({"-is", "/t/", "-o", "-"}, shell(R"(f=$1; shift; exec "$@" >"$f")", {out}));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readFile(out), byFile);
    }
    // Appended to, not truncated.
    ASSERT_EQ(search({"-is", "/t/", "-o", tree_.path("alone.txt")}).status, 0);
    const std::string kept = tree_.file("kept.txt", "earlier\n");
    const RunResult appended =
        search({"-is", "/t/", "-o", "-"}, shell(R"(f=$1; shift; exec "$@" >>"$f")", {kept}));
    EXPECT_EQ(appended.status, 0);
    EXPECT_EQ(readFile(kept), "earlier\n" + readFile(tree_.path("alone.txt")));
#endif
}

// A mask other than the default filters nothing, and says so once.
TEST_F(Pipeline, MaskIsWarnedAboutOnce) {
    const std::string a = tree_.file("t/a.bin", "needle");
    const std::string b = tree_.file("t/b.txt", "needle");
    const RunResult masked = search({"-is", "needle", "-m", "*.txt", "-m", "*.c", "-o", "-"});
    EXPECT_EQ(masked.status, 0);
    EXPECT_EQ(splitLines(masked.out).size(), 3u);  // both files and the count
    EXPECT_EQ(masked.err,
              "trawler: -m '*.c': recorded only, nothing is filtered by it; --include=GLOB "
              "filters files by name" +
                  std::string(kLineEnd));
    EXPECT_EQ(search({"-is", "needle", "-m", "*.*", "-o", "-"}).err, "");
}

// Warnings name every path as the results do, canonical and absolute, also
// when the root is given as a relative path.
TEST_F(Pipeline, WarningsNamePathsInTheCanonicalForm) {
#ifdef _WIN32
    GTEST_SKIP() << "needs POSIX permissions and user nobody";
#else
    if (const std::string why = whyNoPrivilegeDrop(); !why.empty()) GTEST_SKIP() << why;
    tree_.file("t/closed/f", "x");
    tree_.chmod("t/closed", 0);
    tree_.file("t/real/locked", "x");
    tree_.chmod("t/real/locked", 0);
    tree_.link("real", "t/link");
    tree_.link("..", "t/real/up");
    tree_.link("nowhere", "t/real/dangling");
    tree_.chmod("", 0777);
    const RunResult run =
        runTrawler({"-p", "./", "-is", "x", "-o", "-"}, {.cwd = root(), .unprivileged = true});
    EXPECT_EQ(run.status, 0);
    // Reached directly and through t/link; each place named as it is.
    const std::multiset<std::string> expected = {
        "trawler: " + root() + "/closed: Permission denied",
        "trawler: " + root() + "/real/locked: Permission denied",
        "trawler: " + root() + "/real/locked: Permission denied",
        "trawler: " + root() + "/real/dangling: No such file or directory",
        "trawler: " + root() + "/real/dangling: No such file or directory",
        "trawler: " + root() + "/real/up: file system loop: it is the directory " + root() +
            " again",
        "trawler: " + root() + "/real/up: file system loop: it is the directory " + root() +
            " again"};
    const std::vector<std::string> lines = splitLines(run.err);
    EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()), expected) << run.err;
#endif
}

// The progress line is drawn on a terminal only where the results do not go;
// the run into a file shows that it would be drawn.
TEST_F(Pipeline, NoProgressLineOnTheTerminalTheResultsGoTo) {
#ifdef _WIN32
    GTEST_SKIP() << "runs in a pseudo-terminal with script";
#else
    if (!commandRuns("script --version")) GTEST_SKIP() << "needs script";
    // A file that takes one core seconds to read (holes read as zeros), so
    // that the line would be drawn well before the end.
    {
        std::ofstream sparse(tree_.dir("t") + "/sparse", std::ios::binary);
        sparse.seekp((std::streamoff{6} << 30) - 1);
        sparse.put('\0');
    }
    const std::string results = tree_.path("out.txt");
    // Both standard streams on one pseudo-terminal, all of it read back here.
    auto onTerminal = [&](const std::string& output) {
        return search({"-is", "absent", "-o", output},
                      shell(R"(exec script -qefc "taskset -c 0 $*" /dev/null)"));
    };
    const struct {
        std::string output;
        bool progress;
    } cases[] = {{results, true}, {"-", false}, {"/dev/tty", false}, {"/dev/stdout", false}};
    for (const auto& c : cases) {
        const RunResult run = onTerminal(c.output);
        EXPECT_EQ(run.status, 0) << c.output << ": " << run.err << run.out;
        EXPECT_EQ(run.out.find(" files, ") != std::string::npos, c.progress)
            << c.output << ": " << run.out;
        if (!c.progress) {
            EXPECT_NE(run.out.find("Found: 0"), std::string::npos) << run.out;
        }
    }
#endif
}

// With --null on a terminal, the count no longer in the results is shown on
// standard error; elsewhere (a file, a pipe) it is not.
TEST_F(Pipeline, NulEndedRunShowsTheCountOnATerminal) {
#ifdef _WIN32
    GTEST_SKIP() << "runs in a pseudo-terminal with script";
#else
    if (!commandRuns("script --version")) GTEST_SKIP() << "needs script";
    tree_.file("t/a", "needle");
    tree_.file("t/b", "needle");
    const std::string results = tree_.path("out.txt");
    const RunResult run = search({"-is", "needle", "--null", "-o", results},
                                 shell(R"(exec script -qefc "$*" /dev/null)"));
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Found: 2"), std::string::npos) << run.out;
    EXPECT_EQ(readFile(results).find("Found"), std::string::npos);
#endif
}

}  // namespace

}  // namespace trawler
