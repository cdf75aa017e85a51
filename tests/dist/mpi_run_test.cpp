// trawler-mpi started by mpirun, on 1 to 4 ranks over the loopback, against
// trawler's own answer: the same results file byte for byte and the same
// status, on the trees and options that make the walk order hard.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <csignal>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace trawler {
namespace {

// mpirun itself, or trawler-mpirun, which runs it and ends with trawler's
// status after a signal.
enum class Launcher { mpirun, script };

// mpirun on this machine only, over shared memory and the loopback, with as
// many ranks as asked whatever the cores; root may run it (tests run as root).
// exports: NAME=VALUE settings of the ranks' environment.
std::vector<std::string> mpirun(int ranks, const std::vector<std::string>& exports = {},
                                Launcher launcher = Launcher::mpirun) {
    std::vector<std::string> command;
    if (launcher == Launcher::script) {
        command = {"env", std::string("TRAWLER_MPIRUN=") + TRAWLER_MPIRUN, TRAWLER_MPIRUN_SCRIPT};
    } else {
        command = {TRAWLER_MPIRUN};
    }
    command.insert(command.end(),
                   {"--oversubscribe", "--allow-run-as-root", "--mca", "btl", "self,vader", "--mca",
                    "oob_tcp_if_include", "lo", "-n", std::to_string(ranks)});
    for (const std::string& name : exports) command.insert(command.end(), {"-x", name});
    return command;
}

RunResult runRanks(int ranks, const std::vector<std::string>& args,
                   const std::vector<std::string>& exports = {},
                   Launcher launcher = Launcher::mpirun) {
    RunOptions options;
    options.prefix = mpirun(ranks, exports, launcher);
    options.binary = TRAWLER_MPI_BINARY;
    options.timeoutSeconds = 120;
    return runTrawler(args, options);
}

struct Case {
    const char* name;
    std::vector<std::string> options;  // besides -p and -o
};

// The one-process answer for each case, then every rank count's: the
// results, the status and the warnings.
void expectSameAnswers(const TempTree& tree, const std::string& root,
                       const std::vector<Case>& cases, const std::vector<int>& rankCounts) {
    for (const Case& c : cases) {
        const bool toStdout = std::find(c.options.begin(), c.options.end(), "-") != c.options.end();
        std::vector<std::string> args = {"-p", root};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::vector<std::string> one = args;
        if (!toStdout) one.insert(one.end(), {"-o", tree.path("one.txt")});
        const RunResult expected = runTrawler(one);
        ASSERT_NE(expected.status, -1) << c.name;
        const std::string expectedText = toStdout ? expected.out : readFile(tree.path("one.txt"));
        for (const int ranks : rankCounts) {
            std::vector<std::string> many = args;
            if (!toStdout) many.insert(many.end(), {"-o", tree.path("many.txt")});
            const RunResult got = runRanks(ranks, many);
            EXPECT_EQ(got.status, expected.status) << c.name << ", " << ranks << " ranks\n"
                                                   << got.err;
            const std::string gotText = toStdout ? got.out : readFile(tree.path("many.txt"));
            // Compared whole only where small; else by summary.
            EXPECT_TRUE(gotText == expectedText)
                << c.name << ", " << ranks << " ranks: " << gotText.size() << " bytes against "
                << expectedText.size();
            // The warnings too, once each and in walk order; a quiet run
            // stops at the first match found, wherever it is.
            if (std::find(c.options.begin(), c.options.end(), "-q") == c.options.end()) {
                EXPECT_EQ(got.err, expected.err) << c.name << ", " << ranks << " ranks";
            }
        }
    }
}

const std::vector<int> kRanks = {1, 2, 3, 4};

// Nesting, links to files and directories reached twice, a loop, a dangling
// link, a FIFO, a big file, and the results file inside the tree.
TEST(MpiRunTest, EngineTreeGivesTheOneProcessAnswerForEveryOption) {
    TempTree tree;
    for (int d = 0; d < 12; ++d) {
        for (int f = 0; f < 40; ++f) {
            const std::string name =
                "t/d" + std::to_string(d) + "/s" + std::to_string(f % 5) + "/f" + std::to_string(f);
            tree.file(name, (d * 40 + f) % 3 ? "nothing here" : "a Needle here \xde\xad");
        }
    }
    tree.file("t/big", std::string(6 << 20, 'x') + "Needle");
    tree.link("../d3", "t/d1/again");
    tree.link("../../d2/s1/f1", "t/d4/s0/file-link");
    tree.link("../..", "t/d5/s2/loop");
    tree.link("missing", "t/d6/dangling");
    tree.fifo("t/d7/pipe");
    const std::vector<Case> cases = {
        {"pattern", {"-s", "Needle"}},
        {"ignore case", {"-s", "needle", "--ignore-case"}},
        {"hex and -e", {"--hex", "dead", "-e", "absent"}},
        {"walk rules",
         {"-s", "Needle", "--exclude-dir", "s1", "--include", "f1*", "--max-depth", "3"}},
        {"no follow", {"-s", "Needle", "--no-follow", "--exclude", "f2*"}},
        {"null", {"-s", "Needle", "--null"}},
        {"unique", {"-s", "Needle", "--unique"}},
        {"standard output", {"-s", "Needle", "-o", "-"}},
        {"quiet, found", {"-s", "Needle", "-q"}},
        {"quiet, not found", {"-s", "absent", "-q"}},
        {"everywhere", {"-s", ""}},
        {"nowhere", {"-s", "absent"}},
    };
    expectSameAnswers(tree, tree.path("t"), cases, kRanks);
}

// The results file written inside the tree: each rank meets it, and its turn
// in the walk decides what it holds when scanned, as for one process.
TEST(MpiRunTest, ResultsFileInsideTheTreeIsScannedAtItsTurn) {
    TempTree tree;
    for (int d = 0; d < 6; ++d) tree.file("t/d" + std::to_string(d) + "/f", "needle");
    tree.file("t/zz/f", "needle");
    for (const int ranks : kRanks) {
        const RunResult one =
            runTrawler({"-p", tree.path("t"), "-s", "needle", "-o", tree.path("t/out.txt")});
        const std::string expected = readFile(tree.path("t/out.txt"));
        const RunResult many =
            runRanks(ranks, {"-p", tree.path("t"), "-s", "needle", "-o", tree.path("t/out.txt")});
        EXPECT_EQ(many.status, one.status);
        EXPECT_EQ(readFile(tree.path("t/out.txt")), expected) << ranks << " ranks";
    }
}

// A deep chain, 10,000 files in one directory (nearly all of the tree, so
// one rank holds most of the work and the others must still end), and
// random trees with random options.
TEST(MpiRunTest, DeepChainAndOneCrowdedDirectoryGiveTheOneProcessAnswer) {
    TempTree tree;
    std::string deep = "t/chain";
    for (int i = 0; i < 300; ++i) deep += "/c";
    tree.file(deep + "/f", "needle");
    for (int i = 0; i < 10000; ++i) {
        tree.file("t/crowd/f" + std::to_string(i), i % 7 == 0 ? "needle" : "hay");
    }
    for (int i = 0; i < 5; ++i) tree.file("t/few" + std::to_string(i) + "/f", "needle");
    expectSameAnswers(tree, tree.path("t"), {{"pattern", {"-s", "needle"}}}, kRanks);
}

TEST(MpiRunTest, RandomTreesWithRandomOptionsGiveTheOneProcessAnswer) {
    std::mt19937 rng(2027);
    const std::vector<std::vector<std::string>> optionSets = {
        {"-s", "needle"},
        {"-s", "NEEDLE", "--ignore-case", "--exclude-dir", "d1*"},
        {"--hex", "beef", "--include", "f*", "--max-depth", "4"},
        {"-e", "needle", "-e", "hay", "--no-follow", "--null"},
        {"-s", "needle", "--exclude", "x*", "-o", "-", "--unique"},
    };
    for (int round = 0; round < 5; ++round) {
        TempTree tree;
        std::vector<std::string> dirs = {"t"};
        tree.dir("t");
        for (int i = 0; i < 40; ++i) {
            const std::string name =
                dirs[std::uniform_int_distribution<std::size_t>(0, dirs.size() - 1)(rng)] + "/d" +
                std::to_string(i);
            tree.dir(name);
            dirs.push_back(name);
        }
        for (int i = 0; i < 300; ++i) {
            const std::string& dir =
                dirs[std::uniform_int_distribution<std::size_t>(0, dirs.size() - 1)(rng)];
            const int kind = std::uniform_int_distribution<int>(0, 99)(rng);
            const std::string name = dir + (i % 4 == 0 ? "/x" : "/f") + std::to_string(i);
            if (kind < 3) {
                tree.link(
                    tree.path(
                        dirs[std::uniform_int_distribution<std::size_t>(0, dirs.size() - 1)(rng)]),
                    name);
            } else {
                tree.file(name, kind < 30 ? "a needle" : kind < 50 ? "\xbe\xef" : "hay");
            }
        }
        const std::vector<std::string>& options = optionSets[static_cast<std::size_t>(round)];
        const int ranks = std::uniform_int_distribution<int>(1, 4)(rng);
        expectSameAnswers(tree, tree.path("t"), {{"random", options}}, {ranks});
    }
}

// The writer's worst case: one slow directory first in the walk, every match
// after it, and a budget of a few KiB, so that nearly all of them wait and
// are spilled; the answer is still the one process's, and nothing is left
// beside the results file.
TEST(MpiRunTest, MatchesHeldPastTheBudgetAreSpilledAndAllWritten) {
    TempTree tree;
    tree.dir("t/a");
    sparseFile(tree.path("t/a/slow"), std::uint64_t{3} << 30, "needle");
    for (int d = 0; d < 20; ++d) {
        for (int f = 0; f < 200; ++f) {
            tree.file("t/b" + std::to_string(d) + "/f" + std::to_string(f), "needle");
        }
    }
    tree.dir("out");
    const RunResult one =
        runTrawler({"-p", tree.path("t"), "-s", "needle", "-o", tree.path("out/one.txt")});
    const RunResult many =
        runRanks(4, {"-p", tree.path("t"), "-s", "needle", "-o", tree.path("out/many.txt")},
                 {"TRAWLER_MPI_HOLD_BYTES=4096"});
    EXPECT_EQ(many.status, one.status) << many.err;
    EXPECT_TRUE(readFile(tree.path("out/many.txt")) == readFile(tree.path("out/one.txt")));
    EXPECT_EQ(summarizeResults(tree.path("out/many.txt")).paths, 4001U);
    EXPECT_EQ(std::distance(boost::filesystem::directory_iterator(tree.path("out")),
                            boost::filesystem::directory_iterator()),
              2);
}

// A tree slow enough that every rank is busy when one of them dies.
void slowTree(TempTree& tree) {
    for (int d = 0; d < 12; ++d) {
        tree.dir("t/d" + std::to_string(d));
        sparseFile(tree.path("t/d" + std::to_string(d) + "/slow"), std::uint64_t{2} << 30, "x");
        for (int f = 0; f < 20; ++f) {
            tree.file("t/d" + std::to_string(d) + "/f" + std::to_string(f), "needle");
        }
    }
}

// The lines of a run's standard error that are trawler's own (not mpirun's).
std::vector<std::string> trawlerLines(const std::string& err) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < err.size()) {
        std::size_t end = err.find('\n', at);
        if (end == std::string::npos) end = err.size();
        if (err.compare(at, 9, "trawler: ") == 0) lines.push_back(err.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A rank killed outright (SIGKILL, as the kernel kills for want of memory)
// ends the run with status 2 and one line naming the rank and the directory
// it was given; the other ranks stop, leaving whole lines and no count line.
// mpirun passes the status on, and so does trawler-mpirun.
TEST(MpiRunTest, RankKilledMidRunEndsWithStatus2AndOneLineNamingItsDirectory) {
    TempTree tree;
    slowTree(tree);
    const std::string top = boost::filesystem::canonical(tree.path("t")).string();
    const struct {
        Launcher launcher;
        int killed;
    } cases[] = {{Launcher::mpirun, 1}, {Launcher::script, 2}};
    for (const auto& c : cases) {
        const std::string rank = std::to_string(c.killed);
        const RunResult got =
            runRanks(3, {"-p", tree.path("t"), "-s", "needle", "-o", tree.path("out.txt")},
                     {"TRAWLER_MPI_TEST_KILL_RANK=" + rank}, c.launcher);
        EXPECT_EQ(got.status, 2) << "rank " << rank << "\n" << got.err;
        const std::vector<std::string> lines = trawlerLines(got.err);
        ASSERT_EQ(lines.size(), 1U) << got.err;
        const std::string head = "trawler: rank " + rank + ": Killed (signal 9), walking ";
        ASSERT_EQ(lines[0].compare(0, head.size(), head), 0) << lines[0];
        const std::string held = lines[0].substr(head.size());
        EXPECT_TRUE(held == top || held.compare(0, top.size() + 1, top + "/") == 0) << held;
        EXPECT_TRUE(boost::filesystem::is_directory(held)) << held;
        const ResultsSummary summary = summarizeResults(tree.path("out.txt"));
        EXPECT_TRUE(summary.whole);
        EXPECT_EQ(summary.count, "");
    }
}

// A signal to trawler-mpirun reaches every rank: whole lines, no count line,
// and the signal's status. mpirun alone stops the ranks the same way but ends
// with a status of its own (Open MPI's 1), whatever the ranks did.
TEST(MpiRunTest, SignalToTheLauncherLeavesWholeLinesAndTheSignalsStatus) {
    TempTree tree;
    slowTree(tree);
    const struct {
        Launcher launcher;
        int signal;
        int status;  // 0: any but 0
    } cases[] = {{Launcher::script, SIGTERM, 143},
                 {Launcher::script, SIGINT, 130},
                 {Launcher::script, SIGHUP, 129},
                 {Launcher::mpirun, SIGTERM, 0}};
    for (const auto& c : cases) {
        boost::filesystem::remove(tree.path("out.txt"));
        RunOptions options;
        options.prefix = mpirun(3, {"TRAWLER_MPI_TEST_HOLD=1"}, c.launcher);
        options.binary = TRAWLER_MPI_BINARY;
        TrawlerProcess run({"-p", tree.path("t"), "-s", "needle", "-o", tree.path("out.txt")},
                           options);
        // Nothing in the run tells from outside when it is under way: the
        // results file appears once rank 0 has read the command line, after
        // every rank took over its stop signals. Rank 0 holds the run open
        // until it is stopped, however fast the walk.
        for (int i = 0; i < 6000 && !boost::filesystem::exists(tree.path("out.txt")); ++i) {
            ::usleep(10'000);
        }
        run.kill(c.signal);
        const RunResult got = run.wait();
        if (c.status != 0) {
            EXPECT_EQ(got.status, c.status) << "signal " << c.signal << "\n" << got.err;
        } else {
            EXPECT_NE(got.status, 0);
        }
        EXPECT_EQ(trawlerLines(got.err).size(), 0U) << got.err;
        const ResultsSummary summary = summarizeResults(tree.path("out.txt"));
        EXPECT_TRUE(summary.whole) << "signal " << c.signal;
        EXPECT_EQ(summary.count, "") << "signal " << c.signal;
    }
}

TEST(MpiRunTest, IndexIsRefusedAsAUsageError) {
    TempTree tree;
    tree.file("t/f", "needle");
    const RunResult got =
        runRanks(2, {"-p", tree.path("t"), "-s", "needle", "--index", tree.path("idx")});
    EXPECT_EQ(got.status, 2);
    EXPECT_NE(got.err.find("trawler: --index: not available in the distributed mode (use trawler)"),
              std::string::npos)
        << got.err;
    EXPECT_FALSE(boost::filesystem::exists(tree.path("idx")));
}

// Pattern lists without a line match nothing, as in one process: no file is
// read, and the results hold the count alone.
TEST(MpiRunTest, ListsWithoutALineMatchNothing) {
    TempTree tree;
    tree.file("t/f", "needle");
    tree.file("empty", "");
    const RunResult got =
        runRanks(2, {"-p", tree.path("t"), "-f", tree.path("empty"), "-o", tree.path("out.txt")});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(readFile(tree.path("out.txt")), "Found: 0\n");
}

}  // namespace
}  // namespace trawler
