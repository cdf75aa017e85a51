// The distributed mode's parts, in one process: the writer's store, the
// dispatcher's book, and the walk spread over several walkers exactly as the
// ranks spread it, against the one-process walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dist/dispatcher.h"
#include "dist/file_system_ids.h"
#include "dist/result_holder.h"
#include "dist/subtree_walker.h"
#include "dist/work_item.h"
#include "search/match/chunk_scanner.h"
#include "search/match/matcher.h"
#include "search/output/diagnostics.h"
#include "search/system/platform.h"
#include "search/walker.h"
#include "test_support.h"

namespace trawler::dist {
namespace {

Record match(WalkKey key, std::string path) {
    return {std::move(key), Record::Kind::Match, std::move(path), {}};
}

std::vector<std::string> releaseAll(ResultHolder& holder, const WalkKey* frontier) {
    std::vector<std::string> out;
    holder.release(frontier, [&out](Record& record) { out.push_back(record.text); });
    return out;
}

TEST(ResultHolderTest, ReleasesInWalkOrderUpToTheFrontierWhateverTheBudget) {
    TempTree tree;
    // Keys as a walk gives them: a directory's entries after the directory,
    // siblings in order; added out of order, as ranks report them.
    const std::vector<std::pair<WalkKey, std::string>> arrivals = {
        {{2, 0}, "c0"}, {{0}, "a"}, {{2, 1, 5}, "c15"}, {{1}, "b"}, {{2, 1}, "c1"}, {{3}, "d"},
    };
    for (const std::size_t budget : {std::size_t{1} << 30, std::size_t{1}}) {
        ResultHolder holder(budget, tree.root());
        for (const auto& [key, text] : arrivals) holder.add(match(key, text));
        const WalkKey frontier = {2, 1, 0};
        EXPECT_EQ(releaseAll(holder, &frontier), (std::vector<std::string>{"a", "b", "c0", "c1"}))
            << "budget " << budget;
        EXPECT_EQ(releaseAll(holder, nullptr), (std::vector<std::string>{"c15", "d"}));
        EXPECT_TRUE(holder.empty());
        if (budget == 1) {
            EXPECT_EQ(holder.spills(), arrivals.size());
        }
    }
}

// The writer's worst case: everything arrives long before its turn, with a
// budget far below what is held, and records of one key (a file's warning,
// then its match) keep their order across spills.
TEST(ResultHolderTest, SpillsPastItsBudgetAndLosesNothing) {
    TempTree tree;
    ResultHolder holder(4096, tree.root());
    std::mt19937 rng(7);
    std::vector<std::uint32_t> order(5000);
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (const std::uint32_t i : order) {
        holder.add({{9, i}, Record::Kind::Warning, "w" + std::to_string(i), "why"});
        holder.add(match({9, i}, "m" + std::to_string(i)));
        EXPECT_LE(holder.bytesInMemory(), 4096U);
    }
    EXPECT_GT(holder.spills(), 10U);
    std::vector<std::string> expected;
    expected.reserve(2 * order.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) {
        expected.push_back("w" + std::to_string(i));
        expected.push_back("m" + std::to_string(i));
    }
    EXPECT_EQ(releaseAll(holder, nullptr), expected);
    // The spill file was removed as it was made: nothing is left beside the output.
    EXPECT_EQ(std::distance(boost::filesystem::directory_iterator(tree.root()),
                            boost::filesystem::directory_iterator()),
              0);
}

WorkItem item(WalkKey key) {
    WorkItem work;
    work.key = std::move(key);
    work.canonical = "/dir";
    return work;
}

// The termination rule and the frontier, step by step, as rank 0 sees the
// reports of three ranks.
TEST(DispatcherTest, EndsOnlyWhenThePoolIsEmptyAndEveryRankIdle) {
    Dispatcher book(3);
    book.add(item({}));
    EXPECT_FALSE(book.finished());
    auto given = book.assign();
    ASSERT_EQ(given.size(), 1U);
    EXPECT_EQ(given[0].first, 0);
    // Two ranks idle, nothing in the pool: the busy one is asked, once.
    EXPECT_EQ(book.splitRequests(), std::vector<int>{0});
    EXPECT_TRUE(book.splitRequests().empty());
    // It gives two directories back and goes on below its first entry.
    book.add(item({3}));
    book.add(item({5}));
    book.report(0, WalkKey{1, 4}, true);
    EXPECT_EQ(book.frontier(), (WalkKey{1, 4}));
    given = book.assign();
    ASSERT_EQ(given.size(), 2U);
    EXPECT_EQ(given[0].first, 1);
    EXPECT_EQ(given[1].first, 2);
    EXPECT_EQ(given[0].second.key, WalkKey{3});
    EXPECT_EQ(given[1].second.key, WalkKey{5});
    // Rank 0 finishes first: the frontier is the least of what is left.
    book.report(0, std::nullopt);
    EXPECT_EQ(book.frontier(), WalkKey{3});
    EXPECT_FALSE(book.finished());
    book.report(1, std::nullopt);
    EXPECT_EQ(book.frontier(), WalkKey{5});
    EXPECT_FALSE(book.finished());
    book.report(2, WalkKey{5, 9});
    book.report(2, std::nullopt);
    EXPECT_TRUE(book.finished());
    EXPECT_EQ(book.frontier(), std::nullopt);
}

// --- The walk spread over walkers -------------------------------------------

struct Outcome {
    std::vector<std::string> lines;  // results and warnings, in the order written
};

// The one-process answer: collectFiles's walk, each file scanned in turn.
Outcome sequential(const std::string& root, const PatternSet& patterns, const WalkRules& rules) {
    std::ostringstream messages;
    Diagnostics diagnostics(messages);
    std::vector<std::string> files;
    collectFiles(root, files, diagnostics, rules);
    const Matcher matcher(patterns);
    ChunkScanner scanner(matcher);
    Outcome outcome;
    for (const std::string& file : files) {
        const ScanResult result = scanner.scanPath(file);
        if (result.found) outcome.lines.push_back(file);
    }
    std::istringstream warnings(messages.str());
    for (std::string line; std::getline(warnings, line);) outcome.lines.push_back("! " + line);
    return outcome;
}

// As the ranks and rank 0 run it, in one process: a random walker takes a
// step, idle ones are handed work, busy ones are asked to split, and the
// holder writes what is before the frontier. Warnings are gathered apart,
// in the order written, as the sequential answer gives them.
Outcome spread(const std::string& root, const PatternSet& patterns, const WalkRules& rules,
               int ranks, std::uint32_t seed, std::size_t budget, const std::string& spillDir,
               unsigned threads = 1, std::size_t* given = nullptr) {
    const Matcher matcher(patterns);
    const OwnResults own;
    std::vector<std::unique_ptr<SubtreeWalker>> walkers;
    walkers.reserve(static_cast<std::size_t>(ranks));
    for (int i = 0; i < ranks; ++i) {
        walkers.push_back(std::make_unique<SubtreeWalker>(rules, matcher, own, nullptr, threads));
    }
    std::vector<bool> asked(static_cast<std::size_t>(ranks), false);
    Dispatcher book(ranks);
    ResultHolder holder(budget, spillDir);
    WorkItem first;
    first.walked = first.canonical = root;
    book.add(std::move(first));
    std::mt19937 rng(seed);
    Outcome outcome;
    std::vector<std::string> warnings;
    auto write = [&](Record& record) {
        if (record.kind == Record::Kind::Warning) {
            warnings.push_back("! trawler: " + record.text + ": " + record.reason);
        } else {
            outcome.lines.push_back(record.text);
        }
    };
    std::vector<Record> records;
    for (int guard = 0; !book.finished(); ++guard) {
        if (guard > 10'000'000) {
            ADD_FAILURE() << "the walk did not end";
            break;
        }
        for (auto& [rank, work] : book.assign()) walkers[rank]->start(std::move(work));
        for (const int rank : book.splitRequests()) {
            asked[rank] = true;
            (void)walkers[rank]->canGive();  // as a rank does when asked
        }
        const int rank = std::uniform_int_distribution<int>(0, ranks - 1)(rng);
        SubtreeWalker& walker = *walkers[rank];
        if (walker.idle()) continue;
        walker.step(records);
        for (Record& record : records) holder.add(std::move(record));
        records.clear();
        bool answered = false;
        if (asked[rank] && walker.canGive()) {
            for (WorkItem& work : walker.give()) {
                book.add(std::move(work));
                if (given != nullptr) ++*given;
            }
            answered = true;
            asked[rank] = false;
        }
        if (walker.idle()) asked[rank] = false;
        book.report(rank, walker.idle() ? std::nullopt : walker.watermark(), answered);
        const std::optional<WalkKey> frontier = book.frontier();
        holder.release(frontier ? &*frontier : nullptr, write);
    }
    holder.release(nullptr, write);
    outcome.lines.insert(outcome.lines.end(), warnings.begin(), warnings.end());
    return outcome;
}

// A random tree: directories of random width and depth, files with and
// without the patterns, links to files and directories, loops, dangling links.
void randomTree(TempTree& tree, std::mt19937& rng) {
    std::vector<std::string> dirs = {"t"};
    tree.dir("t");
    std::uniform_int_distribution<int> percent(0, 99);
    for (int made = 0; made < 60; ++made) {
        const std::string parent =
            dirs[std::uniform_int_distribution<std::size_t>(0, dirs.size() - 1)(rng)];
        const std::string name = parent + "/d" + std::to_string(made);
        tree.dir(name);
        dirs.push_back(name);
    }
    for (int made = 0; made < 400; ++made) {
        const std::string& dir =
            dirs[std::uniform_int_distribution<std::size_t>(0, dirs.size() - 1)(rng)];
        const int kind = percent(rng);
        const std::string name = dir + (made % 5 == 0 ? "/x" : "/f") + std::to_string(made);
        if (kind < 4) {
            tree.link(
                tree.path(
                    dirs[std::uniform_int_distribution<std::size_t>(0, dirs.size() - 1)(rng)]),
                name);  // a directory again, or a loop
        } else if (kind < 7) {
            tree.link("nowhere", name);
        } else {
            tree.file(name, kind < 30   ? "has a Needle in it"
                            : kind < 45 ? "BEEF\xbe\xef"
                                        : "plain");
        }
    }
}

TEST(SpreadWalkTest, RandomTreesAndOptionsGiveTheOneProcessAnswer) {
    TempTree spill;
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        TempTree tree;
        std::mt19937 rng(seed);
        randomTree(tree, rng);
        PatternSet patterns;
        WalkRules rules;
        switch (seed % 4) {
            case 0:
                patterns.patterns = {"needle"};
                patterns.ignoreCase = true;
                break;
            case 1:
                patterns.patterns = {"\xbe\xef", "Needle"};
                rules.excludeDirectories = {"d1*"};
                rules.noFollow = seed % 8 == 1;
                break;
            case 2:
                patterns.patterns = {""};
                rules.includeFiles = {"f*"};
                rules.maxDepth = 3;
                break;
            default:
                patterns.patterns = {"absent"};
                rules.excludeFiles = {"x*"};
                break;
        }
        const Outcome expected = sequential(tree.path("t"), patterns, rules);
        for (const int ranks : {1, 2, 3, 4}) {
            const std::size_t budget = seed % 2 == 0 ? std::size_t{256} : std::size_t{1} << 20;
            // Some ranks scan with threads of their own.
            const Outcome got = spread(tree.path("t"), patterns, rules, ranks, seed * 31 + ranks,
                                       budget, spill.root(), 1 + seed % 3);
            EXPECT_EQ(got.lines, expected.lines) << "seed " << seed << ", " << ranks << " ranks";
        }
    }
}

// A directory of thousands of subdirectories and one deep chain: many to
// give away, one that is never worth it, and the walk still ends in order.
TEST(SpreadWalkTest, WideAndDeepTreesGiveTheOneProcessAnswer) {
    TempTree tree;
    for (int i = 0; i < 2000; ++i) tree.file("t/wide/d" + std::to_string(i) + "/f", "needle");
    std::string deep = "t/deep";
    for (int i = 0; i < 200; ++i) deep += "/n";
    tree.file(deep + "/f", "needle");
    tree.file("t/z", "needle");
    PatternSet patterns;
    patterns.patterns = {"needle"};
    TempTree spill;
    const Outcome expected = sequential(tree.path("t"), patterns, {});
    for (const int ranks : {1, 4}) {
        EXPECT_EQ(spread(tree.path("t"), patterns, {}, ranks, 5, 1 << 12, spill.root(), 3).lines,
                  expected.lines)
            << ranks << " ranks";
    }
}

// A chain deeper than the engine walks the ancestors of, with a side
// directory at each level holding a match and, every few levels, a link
// back up the chain: the ranks given the side directories meet loops that
// close above their own part, and must name the ancestor one process names.
TEST(SpreadWalkTest, DeepChainWithLinksUpTheChainGivesTheOneProcessAnswer) {
    TempTree tree;
    std::vector<std::string> levels;
    std::string at = "t";
    for (int i = 0; i < 300; ++i) {
        at += "/n";
        levels.push_back(at);
        // Side directories enough that more wait than a walker's threads start.
        for (int side = 0; side < 8; ++side) {
            tree.file(at + "/s" + std::to_string(side) + "/f", "needle");
        }
        if (i % 23 == 0)
            tree.link(tree.path(levels[static_cast<std::size_t>(i / 2)]), at + "/s0/up");
    }
    tree.file(at + "/end", "needle");
    PatternSet patterns;
    patterns.patterns = {"needle"};
    TempTree spill;
    for (const bool oneFileSystem : {false, true}) {
        WalkRules rules;
        rules.oneFileSystem = oneFileSystem;
        const Outcome expected = sequential(tree.path("t"), patterns, rules);
        std::size_t given = 0;
        for (const int ranks : {1, 3}) {
            EXPECT_EQ(
                spread(tree.path("t"), patterns, rules, ranks, 11, 1 << 12, spill.root(), 3, &given)
                    .lines,
                expected.lines)
                << ranks << " ranks" << (oneFileSystem ? ", one file system" : "");
        }
        EXPECT_GT(given, 0U) << "no part of the chain was given to another rank";
    }
}

// A device number leaves a rank as the file system's id and comes back as
// the receiving machine's own device number for it.
TEST(FileSystemIdsTest, DevicesComeBackAsTheReceiverNumbersThem) {
    TempTree tree;
    tree.dir("a");
    tree.dir("b");
    FileIdentity a;
    FileIdentity b;
    ASSERT_FALSE(identify(tree.path("a"), a));
    ASSERT_FALSE(identify(tree.path("b"), b));
    FileSystemIds sender;
    FileSystemIds receiver;
    const std::uint64_t sent = sender.portable(a.device, tree.path("a"));
    EXPECT_EQ(sender.portable(b.device, tree.path("b")), sent);
    EXPECT_EQ(receiver.local(sent, tree.path("b")), std::optional<std::uint64_t>(b.device));
    // Nothing reachable there: no device here is that one.
    EXPECT_EQ(FileSystemIds().local(sent, tree.path("gone")), std::nullopt);
}

}  // namespace
}  // namespace trawler::dist
