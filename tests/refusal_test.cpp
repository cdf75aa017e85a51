// Command lines that cannot be run as given are refused before any file is
// created, truncated or replaced: each row runs the binary and compares its
// status, its one message and the bytes of every file it names.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace trawler {

namespace {

namespace stdfs = std::filesystem;

// Every regular file below root, by its path relative to root, with its bytes.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files[stdfs::relative(entry.path(), root).generic_string()] =
                readFile(entry.path().string());
        }
    }
    return files;
}

std::string lines(std::initializer_list<std::string> each) {
    std::string text;
    for (const std::string& line : each) text += line + kLineEnd;
    return text;
}

class Refusals : public ::testing::Test {
  protected:
    void SetUp() override {
        tree_.file("t/a", "needle");
        tree_.file("t/b", "other");
        tree_.file("u/c", "needle");
        tree_.file("pats", "needle\n");
        tree_.file("crlf-pats", "absent\r\nneedle\r\n");
        tree_.file("empty", "");
        tree_.file("pat", "needle");
        tree_.file("out.txt", "previous results\n");
        tree_.file("README.md", "# A precious file\n\nNot an index of anything.\n");
        tree_.file("notes.journal", "Not an index's journal, though named like one.\n");
        tree_.dir("dir");
        stdfs::create_hard_link(tree_.path("pats"), tree_.path("pats-link"));
        // An index of another root, as a run over it leaves one.
        const RunResult made = runTrawler(
            {"-p", "u", "-is", "x", "-o", "-", "--index", "other.idx"}, {.cwd = tree_.root()});
        ASSERT_EQ(made.status, 0) << made.err;
    }

    TempTree tree_;
};

TEST_F(Refusals, EachMisuseIsOneMessageAndTouchesNothing) {
    struct Row {
        std::vector<std::string> args;  // after "-p t", run in the fixture's directory
        int status;
        std::string err;                     // the whole of standard error
        std::set<std::string> changed = {};  // files whose bytes may change (or appear)
        std::string results = "";            // out.txt's last line, where it changes
    };
    const std::string notANumber = "is not a number of levels (0 to 4294967295)";
    const std::string noSlash = "a glob matches a name, never a path: it holds '/'";
    const Row rows[] = {
        // The index must be an index, or nothing yet.
        {{"-is", "needle", "--index", "README.md"},
         2,
         lines({"trawler: README.md: exists and is not a trawler index, so it is left as it is"})},
        {{"-is", "needle", "--index=dir"},
         2,
         lines({"trawler: dir: a directory, not a trawler index"})},
#ifndef _WIN32
        {{"-is", "needle", "--index=/dev/null"},
         2,
         lines({"trawler: /dev/null: not a regular file, so not a trawler index"})},
        // Another root's index is replaced (its root is named as the system spells it).
        {{"-is", "needle", "--index", "other.idx", "-o", "out.txt"},
         0,
         lines({"trawler: other.idx: index of another root, " + tree_.path("u") +
                "; every file is read, and it is replaced"}),
         {"other.idx", "out.txt"},
         "Found: 1"},
#endif
        // No file may be two of -o, --index, -i and -f, however it is spelt.
        {{"-is", "needle", "-o", "out.txt", "--index=out.txt"},
         2,
         lines({"trawler: --index=out.txt: the same file as -o out.txt"})},
        {{"-f", "pats", "--index=./pats"},
         2,
         lines({"trawler: -f pats: the same file as --index=./pats"})},
        {{"-f", "pats", "-o", "./pats"},
         2,
         lines({"trawler: -f pats: the same file as -o ./pats"})},
        {{"-f", "pats", "-f", "pats-link"},
         2,
         lines({"trawler: -f pats-link: the same file as -f pats"})},
        {{"-i", "pat", "--index", "pat"},
         2,
         lines({"trawler: -i pat: the same file as --index=pat"})},
        {{"-is", "needle", "-o", "new.txt", "--index", "./new.txt"},
         2,
         lines({"trawler: --index=./new.txt: the same file as -o new.txt"})},
        // The index's journal is written too: no results or pattern file may be it,
        // and a file already there by its name that is not one is left alone.
        {{"-is", "needle", "-o", "idx.journal", "--index", "idx"},
         2,
         lines({"trawler: -o idx.journal: the same file as the journal of --index=idx"})},
        {{"-f", "notes.journal", "--index", "notes"},
         2,
         lines({"trawler: -f notes.journal: the same file as the journal of --index=notes"})},
        {{"-is", "needle", "--index", "notes", "-o", "out.txt"},
         0,
         "",
         {"notes", "out.txt"},
         "Found: 1"},
        // ... but -i may be the results file: it is read before that is truncated.
        {{"-i", "out.txt", "-o", "./out.txt"}, 0, "", {"out.txt"}, "Found: 0"},
        {{"-is", "needle", "-o", "-", "-f", "pats"}, 0, ""},
        // Long words are options or errors.
        {{"-is", "needle", "--exlude-dir=x"},
         2,
         lines({"trawler: --exlude-dir=x: unknown option (--help lists them)"})},
        {{"-is", "needle", "--ingore-case"},
         2,
         lines({"trawler: --ingore-case: unknown option (--help lists them)"})},
        {{"--help=x"}, 2, lines({"trawler: --help: takes no value"})},
        {{"-is", "needle", "--null=yes"}, 2, lines({"trawler: --null: takes no value"})},
        {{"-is", "needle", "--index"}, 2, lines({"trawler: --index: needs a value"})},
        {{"--max-depth=abc"}, 2, lines({"trawler: --max-depth: 'abc' " + notANumber})},
        {{"-q", "--max-depth", "1x"}, 2, lines({"trawler: --max-depth: '1x' " + notANumber})},
        {{"--hex="}, 2, lines({"trawler: --hex=: no hex digits (the empty pattern is -is '')"})},
        {{"--exclude-dir=src/build"}, 2, lines({"trawler: --exclude-dir=src/build: " + noSlash})},
        {{"--exclude-dir", "build_dir/"},
         2,
         lines({"trawler: --exclude-dir=build_dir/: " + noSlash})},
        {{"--include=*.[ch"},
         2,
         lines({"trawler: --include=*.[ch: unbalanced '[' (a literal one is \"\\[\")"})},
        {{"--build-index"}, 2, lines({"trawler: --build-index: needs --index=FILE"})},
        {{"-o", ""}, 2, lines({"trawler: -o: empty path"})},
        // Short words keep their rule: ignored, with a warning.
        {{"-is", "needle", "-x", "-o", "out.txt"},
         0,
         lines({"trawler: ignoring '-x': not an option"}),
         {"out.txt"},
         "Found: 1"},
        {{"-o", "out.txt", "-is"},
         0,
         lines({"trawler: ignoring '-is': no value follows it"}),
         {"out.txt"},
         "Found: 2"},
        // Pattern lists as grep reads them.
        {{"-f", "empty", "-o", "out.txt"}, 0, "", {"out.txt"}, "Found: 0"},
        {{"-q", "-f", "empty"}, 1, ""},
        {{"-f", "crlf-pats", "-o", "out.txt"}, 0, "", {"out.txt"}, "Found: 1"},
        {{"-f", "empty", "-e", "other", "-o", "out.txt"}, 0, "", {"out.txt"}, "Found: 1"},
    // With nothing to match, a root that cannot be searched is still said.
#ifndef _WIN32  // the system's reason is worded otherwise there
        {{"-p", "missing", "-f", "empty", "-o", "out.txt"},
         2,
         lines({"trawler: missing: No such file or directory"}),
         {"out.txt"},
         "Found: 0"},
#endif
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = {"-p", "t"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        std::string shown;
        for (const std::string& arg : args) shown += "'" + arg + "' ";
        const std::map<std::string, std::string> before = snapshot(tree_.root());
        const RunResult run = runTrawler(args, {.cwd = tree_.root()});
        EXPECT_EQ(run.status, row.status) << shown;
        EXPECT_EQ(run.err, row.err) << shown;
        const std::map<std::string, std::string> after = snapshot(tree_.root());
        for (const auto& [name, bytes] : before) {
            if (row.changed.count(name) == 0) {
                EXPECT_TRUE(after.count(name) == 1 && after.at(name) == bytes) << shown << name;
            }
        }
        for (const auto& [name, bytes] : after) {
            EXPECT_TRUE(before.count(name) == 1 || row.changed.count(name) == 1)
                << shown << "created " << name;
        }
        if (!row.results.empty()) {
            const std::vector<std::string> lines = splitLines(readFile(tree_.path("out.txt")));
            ASSERT_FALSE(lines.empty()) << shown;
            EXPECT_EQ(lines.back(), row.results) << shown;
        }
        // The next row starts from the same files.
        for (const std::string& name : row.changed) {
            if (before.count(name) == 1) {
                writeFile(tree_.path(name), before.at(name));
            } else {
                stdfs::remove(tree_.path(name));
            }
        }
    }
}

// -q tells "not there" (1) from "could not look everywhere" (2): a match may
// sit in what could not be read.
TEST(QuietStatus, TellsAbsentFromUnread) {
#ifdef _WIN32
    GTEST_SKIP() << "needs POSIX permissions and user nobody";
#endif
    if (const std::string why = whyNoPrivilegeDrop(); !why.empty()) GTEST_SKIP() << why;
    TempTree tree;
    tree.file("whole/a", "other");
    tree.file("part/a", "other");
    tree.file("part/closed/hidden", "needle");
    tree.chmod("part/closed", 0);
    tree.chmod("", 0777);
    const struct {
        std::string root;
        std::string pattern;
        int status;
    } cases[] = {
        {"whole", "needle", 1},
        {"whole", "other", 0},
        {"part", "needle", 2},
        {"part", "other", 0},
    };
    for (const auto& c : cases) {
        const RunResult run =
            runTrawler({"-p", tree.path(c.root), "-q", "-is", c.pattern}, {.unprivileged = true});
        EXPECT_EQ(run.status, c.status) << c.root << " " << c.pattern << ": " << run.err;
        if (c.root == "whole") {
            EXPECT_EQ(run.err, "");
        }
        if (c.status == 2) {
            EXPECT_NE(run.err.find("closed: Permission denied"), std::string::npos) << run.err;
        }
    }
}

}  // namespace

}  // namespace trawler
