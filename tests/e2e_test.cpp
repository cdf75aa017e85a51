// Runs the built binary on small trees and compares whole results files.
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/version.h"
#include "test_support.h"

namespace trawler {

namespace {

namespace stdfs = std::filesystem;

const std::string kUsageLine =
    "Usage: tw.exe -p <path> -m <mask> -i <input file> -s <input string> -o <output file>";

// An independent listing of the tree, in the order the system enumerates each
// directory: what the results file's order must follow.
void referenceWalk(const stdfs::path& dir, std::vector<stdfs::path>& ancestors,
                   std::vector<std::string>& out) {
    ancestors.push_back(stdfs::canonical(dir));
    for (const stdfs::directory_entry& entry : stdfs::directory_iterator(dir)) {
        std::error_code error;
        const stdfs::path resolved = stdfs::canonical(entry.path(), error);
        if (error) continue;  // dangling link
        if (stdfs::is_directory(resolved)) {
            if (std::find(ancestors.begin(), ancestors.end(), resolved) == ancestors.end()) {
                referenceWalk(entry.path(), ancestors, out);
            }
        } else {
            out.push_back(resolved.string());
        }
    }
    ancestors.pop_back();
}

std::vector<std::string> listed(const std::string& root) {
    std::vector<stdfs::path> ancestors;
    std::vector<std::string> out;
    referenceWalk(root, ancestors, out);
    return out;
}

std::vector<std::string> listedWhere(const std::string& root,
                                     const std::function<bool(const std::string&)>& keep) {
    std::vector<std::string> out = listed(root);
    out.erase(std::remove_if(out.begin(), out.end(), [&](const auto& p) { return !keep(p); }),
              out.end());
    return out;
}

class EndToEnd : public ::testing::Test {
  protected:
    // Runs a search of the tree's "t" directory into "out.txt" beside it.
    RunResult search(std::vector<std::string> args, const RunOptions& options = {}) {
        args.insert(args.begin(), {"-p", tree_.path("t"), "-o", results()});
        return runTrawler(args, options);
    }
    std::string results() const { return tree_.path("out.txt"); }
    std::string root() const { return tree_.path("t"); }

    TempTree tree_;
};

TEST_F(EndToEnd, NoArgumentsPrintsUsage) {
    const RunResult run = runTrawler({}, {.cwd = tree_.root()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              "Usage: tw.exe -p <path> -m <mask> -i <input file> -s <input string> -o <output "
              "file>" +
                  std::string(kLineEnd));
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(stdfs::exists(tree_.path("results.txt")));
}

TEST_F(EndToEnd, ListsFilesContainingThePatternInWalkOrder) {
    tree_.file("t/one.txt", "alpha needle beta");
    tree_.file("t/two.txt", "no match here");
    tree_.file("t/sub/deep/three.bin", std::string("\0\xffneedle", 8));
    tree_.file("t/sub/four", "needl");
    tree_.file("t/sub/five", "needle");
    tree_.file("t/.hidden", "needle");
    tree_.file("t/empty", "");
    for (int i = 0; i < 40; ++i) tree_.file("t/many/f" + std::to_string(i), i % 3 ? "x" : "needle");

    const RunResult run = search({"-is", "needle", "-m", "*.txt"});
    EXPECT_EQ(run.status, 0);
    // The mask filters nothing, and says so.
    EXPECT_EQ(run.err,
              "trawler: -m '*.txt': recorded only, nothing is filtered by it; --include=GLOB "
              "filters files by name" +
                  std::string(kLineEnd));
    EXPECT_EQ(readFile(results()), expectedResults(listedWhere(root(), [](const std::string& p) {
                  return readFile(p).find("needle") != std::string::npos;
              })));
}

TEST_F(EndToEnd, EmptyPatternListsEveryFile) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a FIFO and POSIX permissions";
#endif
    tree_.file("t/a", "x");
    tree_.file("t/b/empty", "");
    tree_.fifo("t/b/pipe");
    tree_.file("t/b/locked", "x");
    tree_.chmod("t/b/locked", 0);
    // No "-is" and no "-i": the empty pattern; an "-is" without a value is no option.
    const RunResult run = search({"-is"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(readFile(results()), expectedResults(listed(root())));
}

TEST_F(EndToEnd, NoFilesGivesCountZero) {
    tree_.dir("t/empty/dir");
    const RunResult run = search({"-is", "x"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(readFile(results()), std::string("Found: 0") + kLineEnd);
}

TEST_F(EndToEnd, MissingRootIsAnErrorAndFindsNothing) {
    const RunResult run = search({"-is", "x"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(readFile(results()), std::string("Found: 0") + kLineEnd);
#ifdef _WIN32
    // The system's own text, which differs between Windows and Wine.
    EXPECT_EQ(run.err.rfind("trawler: " + root() + ": ", 0), 0u) << run.err;
#else
    EXPECT_EQ(run.err, "trawler: " + root() + ": No such file or directory" + kLineEnd);
#endif
}

// A root that is a file, or lies below one: the system's reason.
TEST_F(EndToEnd, RootThatIsNoDirectoryIsAnErrorWithTheSystemsReason) {
    const std::string file = tree_.file("plain", "x");
    for (const std::string& root : {file, file + "/", file + "/x"}) {
        const RunResult run = runTrawler({"-p", root, "-is", "x", "-o", results()});
        EXPECT_EQ(run.status, 2) << root;
        EXPECT_EQ(readFile(results()), std::string("Found: 0") + kLineEnd) << root;
#ifdef _WIN32
        // The system's own reason: "Path not found", "Invalid name"...
        EXPECT_EQ(run.err.rfind("trawler: " + root + ": ", 0), 0u) << run.err;
#else
        EXPECT_EQ(run.err, "trawler: " + root + ": Not a directory\n");
#endif
    }
}

TEST_F(EndToEnd, RelativeRootGivesAbsolutePaths) {
    const std::string file = tree_.file("t/sub/f", "needle");
    const RunResult run =
        runTrawler({"-p", "./sub", "-is", "needle", "-o", results()}, {.cwd = root()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(readFile(results()), expectedResults({file}));
}

#ifndef _WIN32
// However the root or a link's target spells the slashes, a file is written
// under its one canonical path: a leading "//" is the root on this system.
TEST_F(EndToEnd, EveryFileHasOneSpellingWhateverTheSlashes) {
    const std::string file = tree_.file("t/real/f", "needle");
    tree_.link("/" + file, "t/file-link");
    tree_.link("/" + tree_.path("t/real"), "t/dir-link");
    for (const std::string& spelling :
         {"/" + root(), "//" + root(), root() + "//", "/" + root() + "/./", root()}) {
        const RunResult run = runTrawler({"-p", spelling, "-is", "needle", "-o", results()});
        EXPECT_EQ(run.status, 0) << spelling;
        EXPECT_EQ(run.err, "") << spelling;
        EXPECT_EQ(resultPaths(results()), (std::vector<std::string>{file, file, file})) << spelling;
    }
}
#endif

// The tree: t/real/f holding "needle"; t/links/file leading to ../real/f,
// t/links/dir to ../real, t/links/dangling to nowhere; t/real/up to "..".
// Wine cannot make links from inside, so scripts/build-windows makes it on the
// Unix side and names the directory above it in TRAWLER_TEST_LINKS (follow\t).
TEST_F(EndToEnd, SymbolicLinksAreFollowed) {
    std::string t = root();
#ifdef _WIN32
    if (const char* prepared = std::getenv("TRAWLER_TEST_LINKS")) {
        t = std::string(prepared) + "\\follow\\t";
    } else {
        try {
            tree_.link("../real", "t/links/dir");
        } catch (const std::exception& e) {
            GTEST_SKIP() << "cannot create symbolic links here: " << e.what();
        }
    }
#endif
    const std::string target = t + kSeparator + "real" + kSeparator + "f";
    if (t == root()) {
        tree_.file("t/real/f", "needle");
        tree_.link("../real/f", "t/links/file");
#ifndef _WIN32
        tree_.link("../real", "t/links/dir");
#endif
        tree_.link("nowhere", "t/links/dangling");
        tree_.link("..", "t/real/up");
    }
    const auto in = [&](std::string rel) {
        std::replace(rel.begin(), rel.end(), '/', kSeparator);
        return t + kSeparator + rel;
    };
    const RunResult run = runTrawler({"-p", t, "-is", "needle", "-o", results()});
    EXPECT_EQ(run.status, 0);
    const std::vector<std::string> lines = splitLines(readFile(results()));
    const std::multiset<std::string> listed(lines.begin(), lines.end());
#ifdef _WIN32
    // Wine presents a link as the object it leads to, a reparse point without
    // a tag, so nothing can tell it is one; Windows itself gives the tag.
    WIN32_FIND_DATAW data{};
    const HANDLE find =
        ::FindFirstFileExW(stdfs::path(in("links/dir")).wstring().c_str(), FindExInfoBasic, &data,
                           FindExSearchNameMatch, nullptr, 0);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    ::FindClose(find);
    const bool linksSeen = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                           IsReparseTagNameSurrogate(data.dwReserved0);
#else
    const bool linksSeen = true;
#endif
    if (linksSeen) {
        // Reached through t/real, t/links/file and t/links/dir: listed three times.
        EXPECT_EQ(listed, (std::multiset<std::string>{target, target, target, "Found: 3"}));
        EXPECT_NE(run.err.find("trawler: " + in("links/dangling") + ": No such file or directory" +
                               kLineEnd),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find(in("real/up") + ": file system loop"), std::string::npos) << run.err;
    } else {
        // Listed by the links' own paths; the dangling link is not listed at all.
        EXPECT_EQ(listed, (std::multiset<std::string>{target, in("links/file"), in("links/dir/f"),
                                                      "Found: 3"}));
        const std::vector<std::string> err = splitLines(run.err);
        const std::string loop = ": file system loop: it is the directory " + t + " again";
        EXPECT_EQ(std::set<std::string>(err.begin(), err.end()),
                  (std::set<std::string>{"trawler: " + in("real/up") + loop,
                                         "trawler: " + in("links/dir/up") + loop}));
    }
    // With --unique each canonical path is listed once, and counted once.
    if (linksSeen) {
        EXPECT_EQ(runTrawler({"-p", t, "-is", "needle", "-o", results(), "--unique"}).status, 0);
        EXPECT_EQ(splitLines(readFile(results())), (std::vector<std::string>{target, "Found: 1"}));
    }
    // A root reached through a link is the directory it leads to: nothing is
    // listed by the link's own path.
    EXPECT_EQ(runTrawler({"-p", in("links/dir"), "-is", "needle", "-o", results()}).status, 0);
    const std::vector<std::string> throughLink = splitLines(readFile(results()));
    EXPECT_NE(std::find(throughLink.begin(), throughLink.end(), target), throughLink.end());
    for (const std::string& line : throughLink) {
        EXPECT_NE(line.rfind(in("links/dir") + kSeparator, 0), 0u) << line;
    }
}

TEST_F(EndToEnd, ResultsFileInsideTheTreeIsScannedWithTheLinesBeforeIt) {
    tree_.file("t/needle-1", "needle");
    tree_.file("t/needle-2", "needle");
    tree_.file("t/other", "x");
    // The default results file in the default root, the working directory.
    const RunResult run = runTrawler({"-is", "needle"}, {.cwd = root()});
    EXPECT_EQ(run.status, 0);
    // results.txt holds a path with "needle" once a match was written before its turn.
    std::vector<std::string> expected;
    for (const std::string& p : listed(root())) {
        const bool isResults = p == tree_.path("t/results.txt");
        if (isResults ? !expected.empty() : readFile(p).find("needle") != std::string::npos) {
            expected.push_back(p);
        }
    }
    EXPECT_EQ(readFile(tree_.path("t/results.txt")), expectedResults(expected));
}

TEST_F(EndToEnd, PatternFromFile) {
    // The pattern file's line end is part of the pattern.
    const std::string pattern = tree_.file("t/pattern", "two\nlines\n");
    const std::string both = tree_.file("t/both", "xx two\nlines\n yy");
    tree_.file("t/no-newline", "two\nlines");
    tree_.file("t/inline", "-is wins over -i");
    const RunResult run = search({"-i", pattern});
    EXPECT_EQ(run.status, 0);
    // The pattern file itself always holds the pattern.
    EXPECT_EQ(
        readFile(results()),
        expectedResults(listedWhere(root(), [&](auto& p) { return p == both || p == pattern; })));

    EXPECT_EQ(search({"-i", pattern, "-is", "wins"}).status, 0);
    EXPECT_EQ(readFile(results()), expectedResults({tree_.path("t/inline")}));
    // An empty string gives way to the file.
    EXPECT_EQ(search({"-is", "", "-i", pattern}).status, 0);
    EXPECT_EQ(
        readFile(results()),
        expectedResults(listedWhere(root(), [&](auto& p) { return p == both || p == pattern; })));
}

// A file is listed when it holds any pattern of -is, -e, -f and --hex, with
// or without ignored case; the results file keeps its form.
TEST_F(EndToEnd, PatternSets) {
    const std::string a = tree_.file("t/a", "alpha and more");
    const std::string b = tree_.file("t/b", "has BETA inside");
    const std::string c = tree_.file("t/c", std::string("bin\0\1ary", 8));
    const std::string d = tree_.file("t/d", "caf\xc4 au lait");
    const std::string e = tree_.file("t/e", "nothing");
    const std::string withEnd = tree_.file("lists/with-end", "alpha\nBETA\n");
    const std::string withoutEnd = tree_.file("lists/without-end", "alpha\nBETA");
    const std::string emptyLine = tree_.file("lists/empty-line", "zzz\n\nyyy\n");
    const std::string emptyFile = tree_.file("lists/empty", "");
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> found;
    } cases[] = {
        {{"-e", "alpha", "-e", "zzz"}, {a}},
        {{"-is", "nothing", "-e", "alpha"}, {a, e}},
        {{"-e", "beta"}, {}},
        // A final line end is not part of the last pattern: "BETA\n" is in no file.
        {{"-f", withEnd}, {a, b}},
        {{"-f", withoutEnd}, {a, b}},
        {{"-f", emptyFile, "-e", "more"}, {a}},
        // An empty line is the empty pattern, in every file.
        {{"-f", emptyLine}, {a, b, c, d, e}},
        {{"-e", "", "-e", "zzz"}, {a, b, c, d, e}},
        {{"--hex=00 01"}, {c}},
        {{"--hex", "0001", "--hex=6d6f7265"}, {a, c}},
        {{"--ignore-case", "-e", "beta"}, {b}},
        {{"--ignore-case", "-f", withoutEnd, "-is", "NOTHING"}, {a, b, e}},
        // Bytes of 0x80 and above match only themselves, case or no case.
        {{"--ignore-case", "--hex=e4"}, {}},
        {{"--ignore-case", "--hex=43 41 46 c4"}, {d}},
        {{"--ignore-case", "--hex=63 61 66 e4"}, {}},
    };
    for (const auto& k : cases) {
        const RunResult run = search(k.args);
        std::string shown;
        for (const std::string& arg : k.args) shown += arg + " ";
        EXPECT_EQ(run.status, 0) << shown;
        EXPECT_EQ(run.err, "") << shown;
        std::vector<std::string> found = k.found;
        EXPECT_EQ(readFile(results()),
                  expectedResults(listedWhere(root(),
                                              [&](const std::string& p) {
                                                  return std::find(found.begin(), found.end(), p) !=
                                                         found.end();
                                              })))
            << shown;
    }
}

// A malformed hex pattern or an unreadable pattern list ends the run before
// the results file is touched.
TEST_F(EndToEnd, BadPatternsEndTheRun) {
    tree_.file("t/a", "alpha");
    const struct {
        std::vector<std::string> args;
        std::string message;  // the start of the one line on standard error
    } cases[] = {
        {{"--hex=4d5"}, std::string("trawler: --hex=4d5: odd number of hex digits") + kLineEnd},
        {{"--hex", "4d 5a 9"},
         std::string("trawler: --hex=4d 5a 9: odd number of hex digits") + kLineEnd},
        {{"-e", "alpha", "--hex=0x4d"},
         std::string("trawler: --hex=0x4d: not a hex digit: 'x'") + kLineEnd},
        {{"-e", "alpha", "-f", tree_.path("missing")}, "trawler: " + tree_.path("missing") + ": "},
    };
    for (const auto& k : cases) {
        writeFile(results(), "previous results\n");
        const RunResult run = search(k.args);
        EXPECT_EQ(run.status, 2) << k.args.back();
        EXPECT_EQ(run.err.substr(0, k.message.size()), k.message) << k.args.back();
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(readFile(results()), "previous results\n") << k.args.back();
    }
}

// "-s", as the usage text spells it, is the input string, like "-is".
TEST_F(EndToEnd, DashSIsTheInputString) {
    const std::string a = tree_.file("t/a", "alpha");
    const std::string b = tree_.file("t/b", "beta");
    const std::string pattern = tree_.file("pattern", "beta");
    const struct {
        std::vector<std::string> args;
        std::string found;
    } cases[] = {
        {{"-s", "alpha"}, a},
        {{"-is", "beta", "-s", "alpha"}, a},
        {{"-s", "alpha", "-is", "beta"}, b},
        {{"-i", pattern, "-s", "alpha"}, a},
    };
    for (const auto& c : cases) {
        const RunResult run = search(c.args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(readFile(results()), expectedResults({c.found})) << c.args[1];
    }
}

// Help and version print to standard output and touch no file: not the
// default results file, not one named by -o.
TEST_F(EndToEnd, HelpAndVersionTouchNoFile) {
    tree_.file("t/f", "x");
    writeFile(tree_.path("t/results.txt"), "previous results\n");
    const struct {
        std::vector<std::string> args;
        std::string firstLine;
    } cases[] = {
        {{"--help"}, kUsageLine},
        {{"-h"}, kUsageLine},
        {{"-?"}, kUsageLine},
        {{"/?"}, kUsageLine},
        {{"-p", ".", "-o", "other.txt", "-s", "x", "--help"}, kUsageLine},
        {{"--help", "-o", "other.txt"}, kUsageLine},
        {{"--version"}, "trawler " + std::string(kVersion)},
        {{"-o", "other.txt", "--version", "-p", "."}, "trawler " + std::string(kVersion)},
    };
    for (const auto& c : cases) {
        const RunResult run = runTrawler(c.args, {.cwd = root()});
        EXPECT_EQ(run.status, 0) << c.args[0];
        EXPECT_EQ(run.out.substr(0, run.out.find(kLineEnd)), c.firstLine) << c.args[0];
        EXPECT_EQ(run.err, "") << c.args[0];
        EXPECT_EQ(readFile(root() + "/results.txt"), "previous results\n");
        EXPECT_FALSE(stdfs::exists(root() + "/other.txt"));
    }
    EXPECT_EQ(runTrawler({"--version"}).out, "trawler " + std::string(kVersion) + kLineEnd);
    const std::string help = runTrawler({"--help"}).out;
    for (const char* option : {"-p", "-s", "-is", "-i", "-o", "-m", "--help", "--version"}) {
        const std::string word = std::string(" ") + option;
        EXPECT_TRUE(help.find(word + " ") != std::string::npos ||
                    help.find(word + ",") != std::string::npos)
            << option;
    }
}

// Ignored arguments are each warned about, and the run goes on as before.
TEST_F(EndToEnd, IgnoredArgumentsAreWarnedAbout) {
    const std::string a = tree_.file("t/a", "needle");
    const std::string b = tree_.file("t/b", "other");
    const struct {
        std::vector<std::string> args;
        std::string err;
        std::vector<std::string> found;
    } cases[] = {
        {{"needle"}, "trawler: ignoring 'needle': not an option\n", {a, b}},
        {{"-S", "needle", "-is", "needle"},
         "trawler: ignoring '-S': not an option\ntrawler: ignoring 'needle': not an option\n",
         {a}},
        {{"-is", "needle", "-o"}, "trawler: ignoring '-o': no value follows it\n", {a}},
    };
    for (const auto& c : cases) {
        const RunResult run = search(c.args);
        EXPECT_EQ(run.status, 0) << c.args[0];
        // Standard error is a text-mode stream: lines end as the platform's do.
        std::string err;
        for (const char ch : c.err) ch == '\n' ? err += kLineEnd : err += ch;
        EXPECT_EQ(run.err, err) << c.args[0];
        EXPECT_EQ(readFile(results()),
                  expectedResults(listedWhere(root(),
                                              [&](auto& p) {
                                                  return std::find(c.found.begin(), c.found.end(),
                                                                   p) != c.found.end();
                                              })))
            << c.args[0];
    }
}

// An argument of any length is echoed cut, so the message stays one readable
// line: an ignored argument, and paths given by options that name nothing.
TEST_F(EndToEnd, LongArgumentsAreEchoedCut) {
    tree_.file("t/a", "needle");
#ifdef _WIN32
    const std::size_t length = 20000;  // a command line holds 32,767 characters
#else
    const std::size_t length = (128 << 10) - 1;  // the most one argument may hold, and its end
#endif
    const std::string shown = std::string(200, 'y') + "...";
    RunResult run = search({"-is", "needle", std::string(length, 'y')});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "trawler: ignoring '" + shown + "': not an option" + kLineEnd);
#ifndef _WIN32
    // A name longer than a directory entry may be: the system's reason.
    const std::string name(300, 'y');
    run = runTrawler({"-p", name, "-is", "needle", "-o", results()}, {.cwd = root()});
    EXPECT_EQ(run.status, 2);  // a root that cannot be searched
    EXPECT_EQ(run.err, "trawler: " + shown + ": File name too long\n");
    run = runTrawler({"-p", root(), "-i", name, "-o", results()}, {.cwd = root()});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "trawler: " + shown + ": File name too long\n");
    run = runTrawler({"-p", root(), "-is", "needle", "-o", name}, {.cwd = root()});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "trawler: " + shown + ": File name too long\n");
#endif
}

// An empty value is named by its option; what each does: an empty root finds
// nothing, as any root that cannot be searched (status 2), an empty results
// file ends the run, and an empty pattern file is no pattern file (the empty
// pattern, in every file).
TEST_F(EndToEnd, EmptyPathsAreNamedByTheirOption) {
    const std::string file = tree_.file("t/f", "needle");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string results;
    } cases[] = {
        {{"-p", "", "-is", "needle", "-o", results()},
         2,
         "trawler: -p: empty path\n",
         std::string("Found: 0") + kLineEnd},
        {{"-p", root(), "-is", "needle", "-o", ""}, 2, "trawler: -o: empty path\n", "previous\n"},
        {{"-p", root(), "-i", "", "-o", results()}, 0, "", expectedResults({file})},
    };
    for (const auto& c : cases) {
        writeFile(results(), "previous\n");
        const RunResult run = runTrawler(c.args);
        EXPECT_EQ(run.status, c.status) << c.err;
        std::string err;
        for (const char ch : c.err) ch == '\n' ? err += kLineEnd : err += ch;
        EXPECT_EQ(run.err, err);
        EXPECT_EQ(readFile(results()), c.results) << c.err;
    }
}

TEST_F(EndToEnd, PatternFileAndResultsFileTheSame) {
    const std::string file = tree_.file("t/f", "needle");
    writeFile(results(), "needle");
    const RunResult run = search({"-i", results()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(readFile(results()), expectedResults({file}));
}

TEST_F(EndToEnd, EmptyPatternFileGivesTheEmptyPattern) {
    const std::string file = tree_.file("t/f", "x");
    const RunResult run = search({"-i", tree_.file("empty-pattern", "")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(readFile(results()), expectedResults({file}));
}

TEST_F(EndToEnd, UnreadablePatternFileIsFatalAndLeavesResultsAlone) {
#ifdef _WIN32
    GTEST_SKIP() << "needs POSIX permissions and user nobody";
#endif
    tree_.file("t/f", "x");
    tree_.dir("pattern-dir");
    tree_.file("locked-pattern", "x");
    tree_.chmod("locked-pattern", 0);
    tree_.chmod("", 0755);
    writeFile(results(), "previous results\n");
    const struct {
        std::string file, reason;
        bool unprivileged;
    } cases[] = {
        {tree_.path("missing"), "No such file or directory", false},
        {tree_.path("pattern-dir"), "Is a directory", false},
        {tree_.path("locked-pattern"), "Permission denied", true},
    };
    const std::string whyNot = whyNoPrivilegeDrop();
    for (const auto& c : cases) {
        if (c.unprivileged && !whyNot.empty()) continue;
        const RunResult run = search({"-i", c.file}, {.unprivileged = c.unprivileged});
        EXPECT_EQ(run.status, 2) << c.file;
        EXPECT_EQ(run.err, "trawler: " + c.file + ": " + c.reason + "\n");
        EXPECT_EQ(readFile(results()), "previous results\n") << c.file;
    }
    if (!whyNot.empty()) GTEST_SKIP() << "the cases run as nobody: " << whyNot;
}

// A pattern file that never ends, or is larger than the limit (1 GiB, or a
// quarter of the address space), ends the run once the limit is passed, in
// memory bounded by it; a pipe within it is a pattern like a file.
TEST_F(EndToEnd, PatternFileOverTheLimitIsFatal) {
#ifdef _WIN32
    GTEST_SKIP() << "needs /dev/zero, FIFOs and prlimit";
#endif
    const std::string file = tree_.file("t/f", "a needle");
    writeFile(results(), "previous results\n");
#ifndef TRAWLER_SANITIZED  // sanitizers reserve terabytes of address space
    const unsigned long long addressSpace = 256ull << 20;  // a limit of 64 MiB
    for (const char* endless : {"/dev/zero", "/dev/urandom"}) {
        const RunResult run = search({"-i", endless}, {.addressSpaceLimit = addressSpace});
        EXPECT_EQ(run.status, 2) << endless;
        EXPECT_EQ(run.err, std::string("trawler: ") + endless + ": pattern larger than 64 MiB\n");
        EXPECT_EQ(readFile(results()), "previous results\n") << endless;
        if (run.maxRssKiB >= 0) {
            EXPECT_LT(run.maxRssKiB, 160 * 1024) << endless;
        }
    }
#endif
    const std::string fifo = tree_.fifo("pattern-pipe");
    std::thread writer([&] { writeFile(fifo, "needle"); });
    const RunResult run = search({"-i", fifo});
    writer.join();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(results()), expectedResults({file}));
}

TEST_F(EndToEnd, UnwritableResultsFileIsFatal) {
#ifdef _WIN32
    GTEST_SKIP() << "needs POSIX permissions, user nobody and /dev/full";
#endif
    tree_.file("t/f", "needle");
    tree_.dir("read-only");
    tree_.chmod("read-only", 0555);
    tree_.chmod("", 0755);
    const struct {
        std::string output, reason;
        bool unprivileged;
    } cases[] = {
        {"/dev/full", "No space left on device", false},
        {tree_.path("no-such-dir/out"), "No such file or directory", false},
        {tree_.path("read-only/out"), "Permission denied", true},
    };
    const std::string whyNot = whyNoPrivilegeDrop();
    for (const auto& c : cases) {
        if (c.unprivileged && !whyNot.empty()) continue;
        const RunResult run = runTrawler({"-p", root(), "-is", "needle", "-o", c.output},
                                         {.unprivileged = c.unprivileged});
        EXPECT_EQ(run.status, 2) << c.output;
        EXPECT_EQ(run.err, "trawler: " + c.output + ": " + c.reason + "\n") << c.output;
    }
    if (!whyNot.empty()) GTEST_SKIP() << "the cases run as nobody: " << whyNot;
}

// A standard descriptor closed at start is not taken by the results file, so
// no warning lands among the results, whichever of them are missing.
TEST_F(EndToEnd, ClosedStandardDescriptorsTakeNoFile) {
#ifdef _WIN32
    GTEST_SKIP() << "closes POSIX descriptors before the binary starts";
#endif
    const std::string a = tree_.file("t/a", "NEEDLE");
    tree_.link("missing", "t/dangling");
    const std::string b = tree_.file("t/b", "NEEDLE");
    const std::string expected = expectedResults(listedWhere(root(), [](auto&) { return true; }));
    for (const std::vector<int>& closed :
         {std::vector<int>{2}, std::vector<int>{1, 2}, std::vector<int>{0, 1, 2}}) {
        const RunResult run = search({"-is", "NEEDLE"}, {.closedDescriptors = closed});
        EXPECT_EQ(run.status, 0) << closed.size();
        EXPECT_EQ(readFile(results()), expected) << closed.size();
        EXPECT_EQ(run.err, "") << closed.size();
    }
}

TEST_F(EndToEnd, UnreadableEntriesAreWarnedAndSkipped) {
#ifdef _WIN32
    GTEST_SKIP() << "needs POSIX permissions and user nobody";
#endif
    if (const std::string why = whyNoPrivilegeDrop(); !why.empty()) GTEST_SKIP() << why;
    const std::string visible = tree_.file("t/a/visible", "needle");
    tree_.file("t/a/closed/hidden", "needle");
    tree_.chmod("t/a/closed", 0);
    tree_.file("t/locked", "needle");
    tree_.chmod("t/locked", 0);
    tree_.chmod("", 0777);
    const RunResult run = search({"-is", "needle"}, {.unprivileged = true});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(readFile(results()), expectedResults({visible}));
    const std::set<std::string> expectedErr = {
        "trawler: " + root() + "/a/closed: Permission denied",
        "trawler: " + root() + "/locked: Permission denied"};
    std::set<std::string> err;
    for (std::size_t at = 0, end; (end = run.err.find('\n', at)) != std::string::npos;
         at = end + 1) {
        err.insert(run.err.substr(at, end - at));
    }
    EXPECT_EQ(err, expectedErr) << run.err;
}

// The worker count follows the processors the process may use; whatever it is,
// the results file and the messages are the same, byte for byte.
TEST_F(EndToEnd, OneProcessorOrAllGiveTheSameOutput) {
#ifdef _WIN32
    GTEST_SKIP() << "needs POSIX permissions, user nobody and taskset";
#endif
    if (const std::string why = whyNoPrivilegeDrop(); !why.empty()) GTEST_SKIP() << why;
    for (int d = 0; d < 8; ++d) {
        for (int f = 0; f < 60; ++f) {
            tree_.file("t/d" + std::to_string(d) + "/f" + std::to_string(f),
                       f % 4 ? "plain" : "needle");
        }
        tree_.file("t/d" + std::to_string(d) + "/closed/f", "needle");
        tree_.chmod("t/d" + std::to_string(d) + "/closed", 0);
        tree_.file("t/d" + std::to_string(d) + "/locked", "needle");
        tree_.chmod("t/d" + std::to_string(d) + "/locked", 0);
    }
    tree_.link("../d1", "t/d2/again");
    tree_.chmod("", 0777);
    const RunResult one =
        search({"-is", "needle"}, {.unprivileged = true, .prefix = {"taskset", "-c", "0"}});
    const std::string expected = readFile(results());
    EXPECT_EQ(one.status, 0);
    EXPECT_NE(one.err, "");
    for (int repeat = 0; repeat < 3; ++repeat) {
        const RunResult all = search({"-is", "needle"}, {.unprivileged = true});
        EXPECT_EQ(all.status, 0);
        EXPECT_EQ(readFile(results()), expected);
        EXPECT_EQ(all.err, one.err);
    }
}

TEST_F(EndToEnd, SpecialFilesAreListedButNotRead) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a FIFO and /dev/zero";
#endif
    tree_.fifo("t/pipe");
    tree_.link("/dev/zero", "t/zero");
    const std::string file = tree_.file("t/f", "needle");
    const RunResult run = search({"-is", "needle"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(readFile(results()), expectedResults({file}));
    EXPECT_EQ(search({}).status, 0);
    EXPECT_EQ(readFile(results()), expectedResults(listed(root())));
}

TEST_F(EndToEnd, NonUtf8NamesAreWrittenByteForByte) {
    const std::string file = tree_.file("t/caf\xe9-\xff.bin", "needle");
    const RunResult run = search({"-is", "needle"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(readFile(results()), expectedResults({file}));
}

// The walk rules as the command line gives them: each reaches the search, and
// what they leave out is not listed even for the empty pattern.
TEST_F(EndToEnd, WalkRulesChooseWhatIsSearched) {
    for (const char* name :
         {"a.txt", "b.log", "sub/c.txt", "sub/deep/d.txt", ".git/e.txt", "sub/.git/f.txt"}) {
        tree_.file(std::string("t/") + name, "needle");
    }
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> found;  // below the root, in any order
    };
    const Case cases[] = {
        {{"--exclude-dir=.git"}, {"a.txt", "b.log", "sub/c.txt", "sub/deep/d.txt"}},
        {{"--exclude-dir", ".git", "--include", "*.log"}, {"b.log"}},
        {{"--exclude=*.txt", "--include=*"}, {"b.log"}},
        {{"--include=*.txt", "--exclude-dir=sub"}, {"a.txt", ".git/e.txt"}},
        {{"--max-depth=1"}, {"a.txt", "b.log"}},
        {{"--max-depth", "2", "--exclude-dir=.git"}, {"a.txt", "b.log", "sub/c.txt"}},
        {{"--max-depth=0"}, {}},
        {{"--one-file-system", "--no-follow", "--include=d.txt"}, {"sub/deep/d.txt"}},
    };
    for (const Case& c : cases) {
        for (const std::string pattern : {"needle", ""}) {
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), {"-is", pattern});
            const RunResult run = search(args);
            std::string shown;
            for (const std::string& arg : c.args) shown += arg + " ";
            EXPECT_EQ(run.status, 0) << shown;
            EXPECT_EQ(run.err, "") << shown;
            std::vector<std::string> expected;
            for (std::string rel : c.found) {
                std::replace(rel.begin(), rel.end(), '/', kSeparator);
                expected.push_back(root() + kSeparator + rel);
            }
            std::vector<std::string> got = resultPaths(results());
            std::sort(expected.begin(), expected.end());
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, expected) << shown << "pattern '" << pattern << "'";
            EXPECT_EQ(splitLines(readFile(results())).back(),
                      "Found: " + std::to_string(expected.size()))
                << shown;
        }
    }
}

// A rule that cannot be taken as given ends the run before anything is
// searched or created: searching without it would widen the search unseen.
TEST_F(EndToEnd, UnusableWalkRuleIsAUsageError) {
    tree_.file("t/a", "needle");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--max-depth=two"},
         "trawler: --max-depth: 'two' is not a number of levels (0 to 4294967295)"},
        {{"--max-depth", "-1"},
         "trawler: --max-depth: '-1' is not a number of levels (0 to "
         "4294967295)"},
        {{"--no-follow=yes"}, "trawler: --no-follow: takes no value"},
        {{"--one-file-system="}, "trawler: --one-file-system: takes no value"},
        // A name holds no '/': such a glob would leave out nothing, or everything.
        {{"--include=sub/c.txt"},
         "trawler: --include=sub/c.txt: a glob matches a name, never a path: it holds '/'"},
        {{"--exclude-dir", "build_dir/"},
         "trawler: --exclude-dir=build_dir/: a glob matches a name, never a path: it holds '/'"},
        {{"--exclude=[ab"}, "trawler: --exclude=[ab: unbalanced '[' (a literal one is \"\\[\")"},
        {{"--exlude-dir=x"}, "trawler: --exlude-dir=x: unknown option (--help lists them)"},
    };
    for (const auto& [args, message] : cases) {
        const RunResult run = search(args);
        EXPECT_EQ(run.status, 2) << message;
        EXPECT_EQ(run.err, message + kLineEnd);
        EXPECT_FALSE(stdfs::exists(results())) << message;
    }
}

// A file system mounted inside the tree, with a link to the root of the
// machine on it: under --one-file-system neither is entered, so the walk
// ends at once; without it, both are (the link as deep as --max-depth lets it).
TEST_F(EndToEnd, OneFileSystemStaysOnTheRootsFileSystem) {
#ifdef _WIN32
    GTEST_SKIP() << "needs unshare and mount";
#else
    if (const std::string why = whyNoMountNamespace(); !why.empty()) GTEST_SKIP() << why;
    tree_.dir("t");
    const std::string mounts =
        "mount -t tmpfs none \"$0\" && mkdir \"$0/m\" \"$0/own\" && mount -t tmpfs none \"$0/m\" "
        "&& echo needle > \"$0/own/a\" && echo needle > \"$0/m/inside\" && ln -s / \"$0/root\" "
        "&& exec \"$@\"";
    auto run = [&](std::vector<std::string> rules) {
        rules.insert(rules.begin(), {"-is", "needle"});
        return search(rules, {.prefix = {"unshare", "--mount", "--propagation", "private", "sh",
                                         "-c", mounts, root()}});
    };
    const RunResult staying = run({"--one-file-system"});
    EXPECT_EQ(staying.status, 0) << staying.err;
    EXPECT_EQ(staying.err, "");
    EXPECT_EQ(resultPaths(results()), std::vector<std::string>{root() + "/own/a"});
    // The directory of the other file system is entered, and the link as far
    // as the depth allows: the files directly in "/".
    const RunResult crossing = run({"--max-depth=2"});
    EXPECT_EQ(crossing.status, 0) << crossing.err;
    const std::vector<std::string> found = resultPaths(results());
    EXPECT_NE(std::find(found.begin(), found.end(), root() + "/m/inside"), found.end());
    EXPECT_NE(std::find(found.begin(), found.end(), root() + "/own/a"), found.end());
    for (const std::string& path : found) {
        EXPECT_TRUE(path.rfind(root(), 0) == 0 || path.rfind('/') == 0) << path;
    }
#endif
}

// Mount points inside the tree, on a file system whose listings give each
// directory's own inode (tmpfs) and on the tree's own: a directory is known
// by what its parent's listing says of it only where the way to it crosses no
// mount point. A bind mount of an ancestor closes a loop, refused where it is
// met; a bind mount of a sibling is entered like any other directory.
TEST_F(EndToEnd, MountPointsInsideTheTreeAreKnownByThemselves) {
#ifdef _WIN32
    GTEST_SKIP() << "needs unshare and mount";
#else
    if (const std::string why = whyNoMountNamespace(); !why.empty()) GTEST_SKIP() << why;
    tree_.dir("t");
    const std::string fill =
        "mkdir -p \"$0/a/b/up\" \"$0/a/b/c\" \"$0/a/b/side\" \"$0/side\" "
        "&& echo needle > \"$0/a/b/c/f\" && echo needle > \"$0/side/g\" "
        "&& mount --bind \"$0/a\" \"$0/a/b/up\" && mount --bind \"$0/side\" \"$0/a/b/side\" "
        "&& exec \"$@\"";
    const std::string r = root();
    std::string loop = "trawler: " + r;
    loop.append("/a/b/up: file system loop: it is the directory ").append(r).append("/a again");
    loop += kLineEnd;
    for (const std::string& first :
         {std::string("mount -t tmpfs none \"$0\" && "), std::string()}) {
        const RunResult run =
            search({"-is", "needle"}, {.prefix = {"unshare", "--mount", "--propagation", "private",
                                                  "sh", "-c", first + fill, r}});
        EXPECT_EQ(run.status, 0) << first << run.err;
        const std::vector<std::string> found = resultPaths(results());
        EXPECT_EQ(std::multiset<std::string>(found.begin(), found.end()),
                  (std::multiset<std::string>{r + "/a/b/c/f", r + "/a/b/side/g", r + "/side/g"}))
            << first;
        EXPECT_EQ(run.err, loop) << first;
    }
#endif
}

}  // namespace

}  // namespace trawler
