/*
 * Walks small trees built on disk under rules of name, depth, link and file system, and checks
 * which files are reached. Most of the checking runs through expectCases, which takes a table of
 * rules with hand-written results. It first holds the sequential walk of collectFiles against the
 * table, then holds the engine against that walk, so the table fixes what is found and the walk
 * fixes the order and the warnings. The searched root is "t" inside a TempTree and the engine's
 * results go to "out" beside it, so no run finds an earlier run's output.
 */
#include "search/walk_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine_answer.h"
#include "search/engine/search_engine.h"
#include "search/output/diagnostics.h"
#include "search/output/results_file.h"
#include "search/walker.h"
#include "test_support.h"

namespace trawler {

namespace {

// The first argument of admitsName tells a directory from a file and so decides which globs are
// asked. A directory is held against excludeDirectories alone, a file against includeFiles and
// excludeFiles.
TEST(WalkRulesTest, NamesAreTakenByTheirKind) {
    WalkRules rules;
    rules.excludeDirectories = {".git", "build*"};
    rules.includeFiles = {"*.c", "*.h"};
    rules.excludeFiles = {"gen_*"};
    EXPECT_TRUE(rules.any());
    EXPECT_FALSE(rules.admitsName(true, ".git"));
    EXPECT_FALSE(rules.admitsName(true, "build-x"));
    EXPECT_TRUE(rules.admitsName(true, "src.c"));    // file globs say nothing of directories
    EXPECT_TRUE(rules.admitsName(false, ".git.c"));  // nor directory globs of files
    EXPECT_FALSE(rules.admitsName(false, "a.txt"));
    EXPECT_FALSE(rules.admitsName(false, "gen_a.c"));  // excluded wins over included
    EXPECT_TRUE(rules.admitsName(false, "a.h"));
    EXPECT_FALSE(WalkRules{}.any());
    // Zero is a real limit and not a way to say "no limit": it counts as a rule and forbids
    // listing even the root.
    EXPECT_TRUE(WalkRules{.maxDepth = 0}.any());
    EXPECT_FALSE(WalkRules{.maxDepth = 0}.listsAtDepth(0));
    // A directory is listed when its depth is below maxDepth, the root being at 0. With 2, the
    // root and its direct subdirectories are listed, so the deepest files found are those like
    // "sub/d.txt".
    EXPECT_TRUE(WalkRules{.maxDepth = 2}.listsAtDepth(1));
    EXPECT_FALSE(WalkRules{.maxDepth = 2}.listsAtDepth(2));
}

using Answer = EngineAnswer;

// The engine's answer under rules, at a given worker count and budget.
Answer engineAnswer(const std::string& root, const std::string& output, std::string_view pattern,
                    const WalkRules& rules, const Tuning& tuning) {
    SearchRequest request;
    request.root = root;
    request.patterns.patterns = {std::string(pattern)};
    request.walk = rules;
    request.tuning = tuning;
    // The call with two arguments picks the overload that takes a ready request, not this function
    // again.
    return engineAnswer(std::move(request), output);
}

// collectFiles' listing under the same rules (the empty pattern is in every file).
Answer sequentialAnswer(const std::string& root, const WalkRules& rules) {
    std::ostringstream messages;
    Diagnostics diagnostics(messages);
    Answer answer;
    // The paths stay in the order of the walk, which is the order the engine has to reproduce.
    collectFiles(root, answer.paths, diagnostics, rules);
    answer.messages = messages.str();
    return answer;
}

// Counts line feeds, so "a\nb\n" gives 2 and an unfinished last line would not count. As a number
// of warnings it relies on each one taking exactly one line.
std::size_t lineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// One row of a table. A file reached by several routes stands in found once for each of them, and
// a row that leaves warnings out demands a walk without any.
struct RuleCase {
    const char* what;
    WalkRules rules;
    std::vector<std::string> found;  // below the root, '/'-separated, in any order
    std::size_t warnings = 0;
};

// The same answer is wanted from one worker, from four that may list almost nothing ahead and get
// directories in pieces of two entries, and from the engine's own defaults. The middle shape is
// the one most likely to show a mistake in ordering.
const Tuning kTunings[] = {
    {.workers = 1, .readThreads = 0},
    {.workers = 4,
     .readThreads = 0,
     .budget = Scheduler::Budget{.bytes = 1, .directories = 1},
     .segmentEntries = 2},
    {},
};

// Each case's files are found, each as often as expected, by the engine at
// every shape, which writes them in collectFiles' order with its warnings.
void expectCases(const TempTree& tree, const std::vector<RuleCase>& cases) {
    for (const RuleCase& c : cases) {
        std::vector<std::string> expected;
        // Taken by value, because the separators are rewritten in place and the case's own list
        // must stay as it is.
        for (std::string rel : c.found) {
            std::replace(rel.begin(), rel.end(), '/', kSeparator);
            expected.push_back(tree.path("t") + kSeparator + rel);
        }
        // Both sides are sorted because found has no order. Sorting keeps duplicates, so a file
        // found once instead of twice still fails.
        std::sort(expected.begin(), expected.end());
        const Answer oracle = sequentialAnswer(tree.path("t"), c.rules);
        std::vector<std::string> sorted = oracle.paths;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, expected) << c.what;
        // The number is checked on the sequential walk only; the engine's messages are compared
        // with that walk's text below, which carries the check over.
        EXPECT_EQ(lineCount(oracle.messages), c.warnings) << c.what << ":\n" << oracle.messages;
        for (const Tuning& tuning : kTunings) {
            // The fixtures of these tables write "x" into every file, so both patterns must give
            // the full listing, one without needing the contents and one by finding a match in
            // them.
            for (const std::string_view pattern : {"", "x"}) {
                const Answer got =
                    engineAnswer(tree.path("t"), tree.path("out"), pattern, c.rules, tuning);
                // Not sorted here: the engine must also match the order.
                EXPECT_EQ(got.paths, oracle.paths)
                    << c.what << ", " << tuning.workers.value_or(0) << " workers";
                EXPECT_EQ(got.messages, oracle.messages) << c.what;
            }
        }
    }
}

TEST(WalkRulesTest, NamesAndDepthChooseWhatIsRead) {
    TempTree tree;
    for (const char* name :
         {"a.txt", "b.log", ".hidden.txt", "c[1].txt", "sub/d.txt", "sub/e.c", "sub/deep/f.txt",
          "sub/deep/deeper/g.txt", "skip/h.txt", "node_modules/i.txt"}) {
        tree.file(std::string("t/") + name, "x");
    }
    // Adds neither a path nor a warning under any of the rules.
    tree.dir("t/empty");
    const std::vector<std::string> all = {
        "a.txt",   "b.log",          ".hidden.txt",           "c[1].txt",   "sub/d.txt",
        "sub/e.c", "sub/deep/f.txt", "sub/deep/deeper/g.txt", "skip/h.txt", "node_modules/i.txt"};
    const std::vector<RuleCase> cases = {
        {"no rules", {}, all},
        {"one file system, all on one", {.oneFileSystem = true}, all},
        {"no links to follow", {.noFollow = true}, all},
        {"exclude-dir node_modules",
         {.excludeDirectories = {"node_modules"}},
         {"a.txt", "b.log", ".hidden.txt", "c[1].txt", "sub/d.txt", "sub/e.c", "sub/deep/f.txt",
          "sub/deep/deeper/g.txt", "skip/h.txt"}},
        {"exclude-dir s*, at any depth",
         {.excludeDirectories = {"s*", "deeper"}},
         {"a.txt", "b.log", ".hidden.txt", "c[1].txt", "node_modules/i.txt"}},
        {"exclude-dir deeper, below",
         {.excludeDirectories = {"deeper"}},
         {"a.txt", "b.log", ".hidden.txt", "c[1].txt", "sub/d.txt", "sub/e.c", "sub/deep/f.txt",
          "skip/h.txt", "node_modules/i.txt"}},
        {"exclude-dir *",
         {.excludeDirectories = {"*"}},
         {"a.txt", "b.log", ".hidden.txt", "c[1].txt"}},
        {"exclude-dir a file's name", {.excludeDirectories = {"a.txt"}}, all},
        {"include *.txt",
         {.includeFiles = {"*.txt"}},
         {"a.txt", ".hidden.txt", "c[1].txt", "sub/d.txt", "sub/deep/f.txt",
          "sub/deep/deeper/g.txt", "skip/h.txt", "node_modules/i.txt"}},
        {"include *.c and *.log", {.includeFiles = {"*.c", "*.log"}}, {"b.log", "sub/e.c"}},
        {"include a directory's name", {.includeFiles = {"sub"}}, {}},
        {"exclude *.txt", {.excludeFiles = {"*.txt"}}, {"b.log", "sub/e.c"}},
        {"include *.txt, exclude ?.txt",
         {.includeFiles = {"*.txt"}, .excludeFiles = {"?.txt"}},
         {".hidden.txt", "c[1].txt"}},
        {"include by a bracket", {.includeFiles = {"c[[]1].txt"}}, {"c[1].txt"}},
        {"include with a slash", {.includeFiles = {"*/a.txt", "sub/*"}}, {}},
        {"max depth 0", {.maxDepth = 0}, {}},
        {"max depth 1", {.maxDepth = 1}, {"a.txt", "b.log", ".hidden.txt", "c[1].txt"}},
        {"max depth 2",
         {.maxDepth = 2},
         {"a.txt", "b.log", ".hidden.txt", "c[1].txt", "sub/d.txt", "sub/e.c", "skip/h.txt",
          "node_modules/i.txt"}},
        {"max depth 3",
         {.maxDepth = 3},
         {"a.txt", "b.log", ".hidden.txt", "c[1].txt", "sub/d.txt", "sub/e.c", "sub/deep/f.txt",
          "skip/h.txt", "node_modules/i.txt"}},
        {"max depth beyond the tree", {.maxDepth = 4000000000U}, all},
        {"all at once",
         {.excludeDirectories = {"skip"},
          .includeFiles = {"*.txt", "*.c"},
          .excludeFiles = {".*"},
          .oneFileSystem = true,
          .noFollow = true,
          .maxDepth = 2},
         {"a.txt", "c[1].txt", "sub/d.txt", "sub/e.c", "node_modules/i.txt"}},
    };
    expectCases(tree, cases);
}

// Names held against the globs in either case mode, whatever the platform's
// default: on Windows the walk takes the insensitive one.
TEST(WalkRulesTest, LetterCaseOfNames) {
    TempTree tree;
    // No two of these names differ by case alone, so the tree is the same on a file system that
    // ignores case.
    for (const char* name : {"README.TXT", "notes.txt", "Node_Modules/i.txt", "src/MAIN.C"}) {
        tree.file(std::string("t/") + name, "x");
    }
    constexpr GlobCase sensitive = GlobCase::Sensitive;
    constexpr GlobCase insensitive = GlobCase::Insensitive;
    // Ignoring case works both ways: "*.txt" gains "README.TXT", while "node_modules" now shuts
    // out "Node_Modules" and its "i.txt".
    const std::vector<RuleCase> cases = {
        {"include *.txt, exclude-dir node_modules, case-sensitive",
         {.excludeDirectories = {"node_modules"}, .includeFiles = {"*.txt"}, .nameCase = sensitive},
         {"notes.txt", "Node_Modules/i.txt"}},
        {"include *.txt, exclude-dir node_modules, case-insensitive",
         {.excludeDirectories = {"node_modules"},
          .includeFiles = {"*.txt"},
          .nameCase = insensitive},
         {"README.TXT", "notes.txt"}},
        {"include *.{c,h}, case-sensitive",
         {.includeFiles = {"*.{c,h}"}, .nameCase = sensitive},
         {}},
        {"include *.{c,h}, case-insensitive",
         {.includeFiles = {"*.{c,h}"}, .nameCase = insensitive},
         {"src/MAIN.C"}},
        {"exclude readme.*, case-insensitive",
         {.excludeFiles = {"readme.*"}, .nameCase = insensitive},
         {"notes.txt", "Node_Modules/i.txt", "src/MAIN.C"}},
    };
    expectCases(tree, cases);
}

// Links by their own names; not followed, they are neither entered nor read,
// nor warned about when they lead nowhere.
TEST(WalkRulesTest, LinksUnderTheRules) {
    TempTree tree;
    for (const char* name : {"a.txt", "sub/e.c", "sub/deep/f.txt", "skip/h.txt"}) {
        tree.file(std::string("t/") + name, "x");
    }
    try {
        // A target is relative to the directory holding the link, so this one leads from "t/sub"
        // to "t/skip".
        tree.link("../skip", "t/sub/to-skip");
        tree.link("sub/e.c", "t/file-link.txt");
        tree.link("..", "t/sub/deep/up");  // a loop
        tree.link("missing", "t/dangling");
    } catch (const std::exception& error) {
        // Creating links can be refused by the system; the test is then skipped rather than
        // failed.
        GTEST_SKIP() << "no symbolic links here: " << error.what();
    }
    // Paths are reported by their target, so "sub/e.c" comes a second time through "file-link.txt"
    // and "skip/h.txt" through "to-skip". The two warnings are for the loop and the dangling link.
    // Rules look at the link's own name: excluding "skip" leaves "to-skip" open, and "*.txt"
    // admits "sub/e.c" through its link only. Depth is counted along the route, so at depth 2
    // "skip/h.txt" is found once, its other route being three deep.
    const std::vector<RuleCase> cases = {
        {"no rules",
         {},
         {"a.txt", "sub/e.c", "sub/e.c", "sub/deep/f.txt", "skip/h.txt", "skip/h.txt"},
         2},
        {"no links followed",
         {.noFollow = true},
         {"a.txt", "sub/e.c", "sub/deep/f.txt", "skip/h.txt"}},
        {"exclude-dir the target's name",
         {.excludeDirectories = {"skip"}},
         {"a.txt", "sub/e.c", "sub/e.c", "sub/deep/f.txt", "skip/h.txt"},
         2},
        {"exclude-dir the loop's name",
         {.excludeDirectories = {"up"}},
         {"a.txt", "sub/e.c", "sub/e.c", "sub/deep/f.txt", "skip/h.txt", "skip/h.txt"},
         1},
        {"include by the link's name",
         {.includeFiles = {"*.txt"}},
         {"a.txt", "sub/e.c", "sub/deep/f.txt", "skip/h.txt", "skip/h.txt"},
         2},
        {"exclude the link's name",
         {.excludeFiles = {"file-link.txt"}},
         {"a.txt", "sub/e.c", "sub/deep/f.txt", "skip/h.txt", "skip/h.txt"},
         2},
        {"max depth 1", {.maxDepth = 1}, {"a.txt", "sub/e.c"}, 1},
        {"max depth 2", {.maxDepth = 2}, {"a.txt", "sub/e.c", "sub/e.c", "skip/h.txt"}, 1},
        // The loop is too deep to be listed, and so to be seen as one.
        {"max depth 3",
         {.maxDepth = 3},
         {"a.txt", "sub/e.c", "sub/e.c", "sub/deep/f.txt", "skip/h.txt", "skip/h.txt"},
         1},
        {"max depth 2, no links",
         {.noFollow = true, .maxDepth = 2},
         {"a.txt", "sub/e.c", "skip/h.txt"}},
    };
    expectCases(tree, cases);
}

#ifndef _WIN32
// A link to the root of the machine is walked only as deep as the rules let
// it; not followed, it is not walked at all.
TEST(WalkRulesTest, LinkToTheRootOfTheMachineIsBounded) {
    TempTree tree;
    // The returned path is canonical, so it can be compared directly with what the engine writes.
    const std::string own = tree.file("t/a.txt", "x");
    tree.link("/", "t/root");
    const Answer noLinks =
        engineAnswer(tree.path("t"), tree.path("out"), "", WalkRules{.noFollow = true}, Tuning{});
    EXPECT_EQ(noLinks.paths, std::vector<std::string>{own});
    EXPECT_EQ(noLinks.messages, "");
    // At depth 2, the files directly in "/" and nothing below them; names
    // holding a line feed, which the machine may have there, are left out,
    // since they would read back as several lines.
    const WalkRules shallow{.excludeFiles = {"*\n*"}, .maxDepth = 2};
    const Answer got = engineAnswer(tree.path("t"), tree.path("out"), "", shallow, Tuning{});
    // Both walks read the machine's live root one after the other, so this relies on the files
    // there staying the same in between.
    EXPECT_EQ(got.paths, sequentialAnswer(tree.path("t"), shallow).paths);
    // The link must not crowd out the tree's own file, which lies within the depth limit.
    EXPECT_NE(std::find(got.paths.begin(), got.paths.end(), own), got.paths.end());
    for (const std::string& path : got.paths) {
        if (path == own) continue;
        // The last slash must also be the first character: "/x" gives 0 and passes, "/etc/x" gives
        // 4 and fails.
        EXPECT_EQ(path.rfind('/'), 0U) << path;
    }
}
#endif

}  // namespace

}  // namespace trawler
