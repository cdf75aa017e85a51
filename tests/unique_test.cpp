#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine_answer.h"
#include "search/engine/path_set.h"
#include "search/engine/search_engine.h"
#include "search/match/chunk_scanner.h"
#include "search/match/matcher.h"
#include "search/output/diagnostics.h"
#include "search/output/results_file.h"
#include "search/walker.h"
#include "test_support.h"

namespace trawler {

namespace {

// Against a plain set: the same answers, also for a path longer than a block,
// and within the memory the set's comment promises.
TEST(PathSetTest, AnswersAsASetWithinItsMemory) {
    PathSet set;
    std::unordered_set<std::string> model;
    std::mt19937 random(7);
    std::size_t textBytes = 0;
    for (int i = 0; i < 200000; ++i) {
        // Few enough distinct paths that many come again.
        std::string path = "/srv/data/" + std::to_string(random() % 120000) + "/file.txt";
        if (i == 1000 || i == 150000)
            path = std::string((3 << 20) / 2, 'L');  // longer than a block
        const bool added = model.insert(path).second;
        ASSERT_EQ(set.insert(path), added) << path.substr(0, 40);
        if (added) textBytes += path.size();
    }
    EXPECT_EQ(set.size(), model.size());
    EXPECT_TRUE(set.insert("")) << "the empty path was never added";
    EXPECT_FALSE(set.insert(""));
    // The texts with their lengths, 24 bytes a path at most for the table,
    // and a partly filled block at each block's end.
    const std::size_t paths = set.size();
    EXPECT_LE(set.bytes(), textBytes + paths * (4 + 24) + (3 << 20)) << paths << " paths";
}

using Written = EngineAnswer;

Written runEngine(const std::string& root, const std::string& output, std::string_view pattern,
                  bool unique, const Tuning& tuning) {
    SearchRequest request;
    request.root = root;
    request.patterns.patterns = {std::string(pattern)};
    request.unique = unique;
    request.tuning = tuning;
    return engineAnswer(std::move(request), output);
}

// The model: collectFiles' routes, each file scanned, and of the matches each
// canonical path kept at its first place only.
Written sequentialUnique(const std::string& root, std::string_view pattern) {
    std::ostringstream messages;
    Diagnostics diagnostics(messages);
    std::vector<std::string> files;
    collectFiles(root, files, diagnostics);
    const Matcher matcher(pattern);
    ChunkScanner scanner(matcher);
    std::set<std::string> seen;
    Written written;
    for (const std::string& file : files) {
        const ScanResult result = scanner.scanPath(file);
        if (result.error) diagnostics.warn(file, result.error);
        if (result.found && seen.insert(file).second) written.paths.push_back(file);
    }
    written.messages = messages.str();
    return written;
}

const Tuning kTunings[] = {
    {.workers = 1, .readThreads = 0},
    {.workers = 4,
     .readThreads = 0,
     .budget = Scheduler::Budget{.bytes = 1, .directories = 1},
     .segmentEntries = 1},
    {.workers = 16, .readThreads = 0, .segmentEntries = 3},
    {},
};

// Every shape of run writes the model's answer: routes through links to
// files and directories, a loop, two links to one directory outside the root,
// and two hard links, which are two canonical paths and so two files.
TEST(UniqueTest, EachFileOnceAtItsFirstPlaceAtEveryWorkerCount) {
    TempTree tree;
    tree.file("t/a.txt", "x");
    tree.file("t/sub/b.txt", "x");
    tree.file("t/sub/c.txt", "y");
    tree.file("t/sub/deep/d.txt", "x");
    tree.file("outside/o.txt", "x");
    try {
        tree.link("sub/b.txt", "t/0-link-b.txt");  // likely listed before its target
        tree.link("sub", "t/alias");
        tree.link("../..", "t/sub/deep/up");
        tree.link("../outside", "t/out1");
        tree.link("../../outside", "t/sub/out2");
        std::filesystem::create_hard_link(tree.path("t/a.txt"), tree.path("t/sub/hard.txt"));
    } catch (const std::exception& error) {
        GTEST_SKIP() << "no links here: " << error.what();
    }
    for (const std::string_view pattern : {"x", ""}) {
        const Written expected = sequentialUnique(tree.path("t"), pattern);
        std::set<std::string> distinct(expected.paths.begin(), expected.paths.end());
        EXPECT_EQ(distinct.size(), expected.paths.size());
        EXPECT_NE(
            std::find(expected.paths.begin(), expected.paths.end(), tree.path("t/sub/hard.txt")),
            expected.paths.end());
        for (const Tuning& tuning : kTunings) {
            const std::string shape = std::to_string(tuning.workers.value_or(0)) + " workers";
            const Written routes =
                runEngine(tree.path("t"), tree.path("out"), pattern, false, tuning);
            EXPECT_GT(routes.paths.size(), expected.paths.size()) << "the fixture has routes";
            const Written got = runEngine(tree.path("t"), tree.path("out"), pattern, true, tuning);
            EXPECT_EQ(got.paths, expected.paths) << shape << ", pattern '" << pattern << "'";
            EXPECT_EQ(got.messages, expected.messages) << shape;
        }
    }
}

// Random trees of links to directories and files anywhere in them, against
// the model, one worker and many.
TEST(UniqueTest, RandomTreesOfLinksGiveTheModelsAnswer) {
    int withRoutes = 0;  // trees where some file is reached twice
    for (unsigned seed = 1; seed <= 6; ++seed) {
        TempTree tree;
        std::mt19937 random(seed);
        std::vector<std::string> dirs = {"t"};
        for (int d = 0; d < 12; ++d) {
            dirs.push_back(dirs[random() % dirs.size()] + "/d" + std::to_string(d));
            tree.dir(dirs.back());
        }
        std::vector<std::string> files;
        for (int f = 0; f < 40; ++f) {
            files.push_back(dirs[random() % dirs.size()] + "/f" + std::to_string(f));
            tree.file(files.back(), random() % 3 == 0 ? "none" : "x");
        }
        try {
            for (int l = 0; l < 8; ++l) {
                const bool toDir = l % 2 == 0;
                const std::string& target =
                    toDir ? dirs[random() % dirs.size()] : files[random() % files.size()];
                tree.link(tree.path(target),
                          dirs[random() % dirs.size()] + "/l" + std::to_string(l));
            }
        } catch (const std::exception& error) {
            GTEST_SKIP() << "no links here: " << error.what();
        }
        const Written expected = sequentialUnique(tree.path("t"), "x");
        const Written routes = runEngine(tree.path("t"), tree.path("out"), "x", false, {});
        if (routes.paths.size() > expected.paths.size()) ++withRoutes;
        for (const Tuning& tuning : kTunings) {
            const Written got = runEngine(tree.path("t"), tree.path("out"), "x", true, tuning);
            EXPECT_EQ(got.paths, expected.paths)
                << "seed " << seed << ", " << tuning.workers.value_or(0) << " workers";
            EXPECT_EQ(got.messages, expected.messages) << "seed " << seed;
        }
    }
    EXPECT_GE(withRoutes, 3);
}

}  // namespace

}  // namespace trawler
