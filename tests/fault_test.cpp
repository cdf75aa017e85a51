// End-to-end runs against hostile trees: entries that change while the walk
// runs, denied permissions, link loops, extreme depth, breadth and file size,
// special files, a results file that cannot be written, and a killed run.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "test_support.h"

// Both systems: a file too large to hold, and a run killed midway.
namespace trawler {

namespace {

// A 5 GiB sparse file with the pattern in its last bytes is found, and memory
// stays bounded: the file is read in chunks, never whole.
TEST(Faults, FiveGibibyteFile) {
    TempTree tree;
    const std::uintmax_t size = 5ull << 30;
    const std::string needle = "the-needle-at-the-end";
    const std::string found = tree.path("t/found.bin");
    tree.dir("t");
    sparseFile(found, size, needle);
    sparseFile(tree.path("t/cut.bin"), size, needle.substr(0, needle.size() - 1));
    const RunResult run = runTrawler({"-p", tree.path("t"), "-is", needle, "-o", tree.path("r")},
                                     {.timeoutSeconds = 300});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(tree.path("r")), expectedResults({found}));
    std::cout << "peak memory: " << run.maxRssKiB << " KiB\n";
#if !defined(TRAWLER_SANITIZED)
    // Unknown (-1) would pass any bound: Wine gave 0 for an ended process.
    EXPECT_GT(run.maxRssKiB, 0) << "the peak memory was not measured";
    EXPECT_LT(run.maxRssKiB, 64 * 1024);
#endif
}

// Killed in the middle of a run, trawler leaves a results file of whole lines,
// each the path of a file that holds the pattern.
TEST(Faults, KilledRunLeavesWholeLines) {
    using namespace std::chrono_literals;
    // Sparse files: long to scan, nothing on disk. Deep names: long lines.
    struct Shape {
        int levels;
        std::size_t dirName, fileName;
        int files;
        std::uintmax_t size;
    };
#ifdef _WIN32
    // Short of MAX_PATH, which the test's own file calls cannot pass, and fewer
    // files, which Wine is slow to make.
    constexpr Shape shape{1, 100, 100, 200, 16 << 20};
    constexpr int kSigKill = 9;  // TrawlerProcess::kill ends the process as SIGKILL would
#else
    constexpr Shape shape{2, 200, 150, 400, 64 << 20};
    constexpr int kSigKill = SIGKILL;
#endif
    TempTree tree;
    std::string dir = "t";
    for (int level = 0; level < shape.levels; ++level) {
        dir += "/" + std::string(shape.dirName, static_cast<char>('d' + level));
    }
    tree.dir(dir);
    std::set<std::string> files;
    for (int i = 0; i < shape.files; ++i) {
        const std::string path =
            tree.path(dir + "/" + std::string(shape.fileName, 'f') + std::to_string(i));
        sparseFile(path, shape.size, "needle");
        files.insert(path);
    }
    const std::string results = tree.path("r");
    int killed = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::error_code ignored;
        std::filesystem::remove(results, ignored);
        TrawlerProcess process({"-p", tree.path("t"), "-is", "needle", "-o", results});
        // Kill once some lines are out, a little later each attempt.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        const auto written = [&] {
            std::error_code missing;  // not created yet
            const std::uintmax_t size = std::filesystem::file_size(results, missing);
            return !missing && size > 0;
        };
        while (!written() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100us);
        }
        std::this_thread::sleep_for(attempt * 7ms);
        process.kill(kSigKill);
        const RunResult run = process.wait();
        if (run.status != 128 + kSigKill) continue;  // finished first: nothing to see
        ++killed;
        std::size_t strangers = 0;
        const ResultsSummary left = summarizeResults(results, 1, [&](const std::string& line) {
            if (files.count(line) != 1 && strangers++ == 0) ADD_FAILURE() << "not a file: " << line;
        });
        EXPECT_TRUE(left.whole) << "a partial last line";
        EXPECT_GT(left.paths, 0u);
        EXPECT_EQ(strangers, 0u);
    }
    EXPECT_GT(killed, 0) << "every run finished before it could be killed";
}

}  // namespace

}  // namespace trawler

#ifndef _WIN32
// Linux: most of these trees are built through descriptors (openat), as
// nobody, in private mount namespaces. Windows has its own section below.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace trawler {

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Peak memory allowed for a run whatever the tree: the budget for what is
// listed ahead (32 MiB) and a margin for the workers' buffers and the program.
[[maybe_unused]] constexpr long kMemoryBoundKiB = 80L * 1024;
// For a tree of nothing but directories, where the listed ahead is all
// ancestors of the one being listed: the budget and a small margin.
[[maybe_unused]] constexpr long kDeepBoundKiB = (32L + 16L) * 1024;

std::multiset<std::string> resultSet(const std::string& resultsFile) {
    const std::vector<std::string> lines = resultPaths(resultsFile);
    return {lines.begin(), lines.end()};
}

std::set<std::string> errLines(const std::string& err) {
    std::set<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.insert(err.substr(at, end - at));
    }
    return lines;
}

// The reason errno gives, as std::strerror would (which other threads may overwrite).
std::string lastError() { return std::generic_category().message(errno); }

void createFileAt(int dir, const char* name, std::string_view contents) {
    const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("openat: " + lastError());
    if (::write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
        throw std::runtime_error("write failed");
    }
    ::close(fd);
}

int makeDirAt(int dir, const char* name) {
    if (::mkdirat(dir, name, 0755) != 0 && errno != EEXIST) {
        throw std::runtime_error("mkdirat: " + lastError());
    }
    const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("openat: " + lastError());
    return fd;
}

// Removes parent/name and everything below it through descriptors, so paths
// longer than the system accepts whole go too; no recursion, so depth is
// unbounded, and each directory is read once, so breadth costs linear time.
void removeTreeAt(int parent, const std::string& name) {
    struct Level {
        int fd;
        std::string name;
        std::vector<std::string> subdirs;  // still to be removed
    };
    std::vector<Level> stack;
    const auto enter = [&stack](int at, const std::string& dir) {
        const int fd = ::openat(at, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + dir + ": " + lastError());
        Level level{fd, dir, {}};
        DIR* listing = ::fdopendir(::dup(fd));
        // NOLINTNEXTLINE(concurrency-mt-unsafe): a stream of its own, read by one thread
        while (const dirent* e = ::readdir(listing)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            if (::unlinkat(fd, e->d_name, 0) != 0) level.subdirs.emplace_back(e->d_name);
        }
        ::closedir(listing);
        stack.push_back(std::move(level));
    };
    enter(parent, name);
    while (!stack.empty()) {
        if (stack.back().subdirs.empty()) {
            const Level done = std::move(stack.back());
            stack.pop_back();
            ::close(done.fd);
            ::unlinkat(stack.empty() ? parent : stack.back().fd, done.name.c_str(), AT_REMOVEDIR);
        } else {
            const std::string next = std::move(stack.back().subdirs.back());
            stack.back().subdirs.pop_back();
            enter(stack.back().fd, next);
        }
    }
}

void removeTree(const std::string& path) {
    const stdfs::path p(path);
    const int parent = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    removeTreeAt(parent, p.filename().string());
    ::close(parent);
}

// Entries that vanish, appear and change type while trawler walks: every file
// present for the whole run is listed exactly once, and the run completes.
TEST(Faults, TreeChangingDuringTheWalk) {
    TempTree tree;
    std::set<std::string> stable;
    for (int d = 0; d < 10; ++d) {
        for (int f = 0; f < 100; ++f) {
            stable.insert(
                tree.file("t/stable/d" + std::to_string(d) + "/s" + std::to_string(f), "needle"));
        }
    }
    tree.dir("outside");
    tree.link("../../outside/target", "t/churn/link");

    std::atomic<bool> stop{false};
    std::thread churn([&] {
        std::error_code ignored;
        for (unsigned i = 0; !stop; ++i) {
            // Churn both beside the stable files and in directories of its own.
            const std::string dir = i % 2 ? "t/stable/d" + std::to_string(i / 2 % 10)
                                          : "t/churn/c" + std::to_string(i / 2 % 4);
            const std::string name = tree.path(dir + "/e" + std::to_string(i / 7 % 16));
            stdfs::create_directories(tree.path(dir), ignored);
            switch (i % 6) {
                case 0:
                    stdfs::remove_all(name, ignored);
                    std::ofstream(name) << "needle";
                    break;
                case 1:
                    stdfs::remove_all(name, ignored);
                    break;
                case 2:  // a file becomes a directory
                    stdfs::remove_all(name, ignored);
                    stdfs::create_directories(name + "/inner", ignored);
                    std::ofstream(name + "/inner/x") << "needle";
                    std::ofstream(name + "/y") << "needle";
                    break;
                case 3: {  // a whole churn directory moves away and back
                    const std::string moving = tree.path("t/churn/c" + std::to_string(i % 4));
                    stdfs::rename(moving, moving + ".moved", ignored);
                    stdfs::rename(moving + ".moved", moving, ignored);
                    break;
                }
                case 4: {  // the link's target flips between a file and a directory
                    const std::string target = tree.path("outside/target");
                    stdfs::remove_all(target, ignored);
                    if (i % 12 == 4) {
                        std::ofstream(target) << "needle";
                    } else {
                        stdfs::create_directories(target, ignored);
                        std::ofstream(target + "/z") << "needle";
                    }
                    break;
                }
                case 5:  // a dangling link appears in place of anything
                    stdfs::remove_all(name, ignored);
                    stdfs::create_symlink("nowhere", name, ignored);
                    break;
            }
        }
    });

    std::size_t warned = 0;
    for (int run = 0; run < 12; ++run) {
        const RunResult result = runTrawler(
            {"-p", tree.path("t"), "-is", "needle", "-o", tree.path("out" + std::to_string(run))});
        ASSERT_EQ(result.status, 0) << result.err;
        const std::multiset<std::string> listed = resultSet(tree.path("out" + std::to_string(run)));
        for (const std::string& file : stable) {
            EXPECT_EQ(listed.count(file), 1u) << "run " << run << ": " << file;
        }
        for (const std::string& line : listed) {
            EXPECT_TRUE(line.rfind(tree.path("t/"), 0) == 0 ||
                        line.rfind(tree.path("outside/"), 0) == 0)
                << line;
        }
        warned += errLines(result.err).size();
    }
    stop = true;
    churn.join();
    // Not asserted: how often a run meets a vanished entry depends on timing.
    std::cout << "warnings over all runs: " << warned << "\n";
}

// Run as nobody: directories and files denied at several depths are warned
// about, and everything else is still searched.
TEST(Faults, PermissionDeniedAtSeveralDepths) {
    if (const std::string why = whyNoPrivilegeDrop(); !why.empty()) GTEST_SKIP() << why;
    TempTree tree;
    TempTree out;
    std::set<std::string> expected;
    std::set<std::string> warnings;
    const std::string root = tree.path("t");
    for (const std::string& base :
         {std::string("t"), std::string("t/a/b"), std::string("t/a/b/c/d/e")}) {
        expected.insert(tree.file(base + "/open", "needle"));
        tree.file(base + "/closed/hidden", "needle");      // neither listable nor enterable
        tree.file(base + "/list-only/hidden", "needle");   // listable, entries not reachable
        tree.file(base + "/enter-only/hidden", "needle");  // enterable, not listable
        tree.file(base + "/locked", "needle");
        tree.chmod(base + "/closed", 0);
        tree.chmod(base + "/list-only", 0444);
        tree.chmod(base + "/enter-only", 0111);
        tree.chmod(base + "/locked", 0);
        for (const char* denied : {"/closed", "/enter-only", "/list-only/hidden", "/locked"}) {
            warnings.insert("trawler: " + tree.path(base) + denied + ": Permission denied");
        }
    }
    tree.chmod("", 0755);
    out.chmod("", 0777);
    const RunResult run =
        runTrawler({"-p", root, "-is", "needle", "-o", out.path("r")}, {.unprivileged = true});
    EXPECT_EQ(run.status, 0);
    const std::multiset<std::string> listed = resultSet(out.path("r"));
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
    EXPECT_EQ(listed.size(), expected.size());
    EXPECT_EQ(errLines(run.err), warnings) << run.err;
}

// Loops through directory links of length 1, 2 and 3, a link to an ancestor of
// the root, and links that loop on themselves: each directory is entered once
// per route that is not a loop, and each loop is warned about.
TEST(Faults, SymbolicLinkLoops) {
    TempTree tree;
    TempTree out;
    const std::string root = tree.path("top/t");
    const std::string one = tree.file("top/t/one/f", "needle");
    tree.link(".", "top/t/one/self");
    const std::string twoA = tree.file("top/t/two/a/f", "needle");
    const std::string twoB = tree.file("top/t/two/b/f", "needle");
    tree.link("../b", "top/t/two/a/next");
    tree.link("../a", "top/t/two/b/next");
    std::vector<std::string> three;
    for (const char* d : {"a", "b", "c"})
        three.push_back(tree.file(std::string("top/t/three/") + d + "/f", "needle"));
    tree.link("../b", "top/t/three/a/next");
    tree.link("../c", "top/t/three/b/next");
    tree.link("../a", "top/t/three/c/next");
    const std::string beside = tree.file("top/beside", "needle");
    tree.link("../..", "top/t/up");  // the root's grandparent: the whole temporary tree
    tree.link("itself", "top/t/itself");
    tree.link("pong", "top/t/ping");
    tree.link("ping", "top/t/pong");

    const RunResult run = runTrawler({"-p", root, "-is", "needle", "-o", out.path("r")});
    EXPECT_EQ(run.status, 0);
    std::map<std::string, std::size_t> counts;
    for (const std::string& line : resultSet(out.path("r"))) ++counts[line];
    // t/up leads to the temporary tree above the root: "beside" is reached that
    // way, and t itself, being the root, is not entered again.
    EXPECT_EQ(counts[one], 1u);
    EXPECT_EQ(counts[twoA], 2u);  // from two/a, and from two/b through its link
    EXPECT_EQ(counts[twoB], 2u);
    for (const std::string& f : three) EXPECT_EQ(counts[f], 3u) << f;
    EXPECT_EQ(counts[beside], 1u);
    EXPECT_EQ(counts.size(), 7u) << run.err;

    const std::string err = run.err;
    // Each loop is named by the link that closes it, in canonical form, and the
    // directory it leads back to.
    auto loopAt = [](const std::string& link, const std::string& back) {
        std::string line = link;
        line.append(": file system loop: it is the directory ").append(back).append(" again");
        return line;
    };
    for (const std::string& loop :
         {loopAt(root + "/one/self", root + "/one"), loopAt(root + "/two/b/next", root + "/two/a"),
          loopAt(root + "/two/a/next", root + "/two/b"),
          loopAt(root + "/three/c/next", root + "/three/a"), loopAt(root, root),
          root + "/itself: Too many levels of symbolic links",
          root + "/ping: Too many levels of symbolic links"}) {
        EXPECT_NE(err.find("trawler: " + loop), std::string::npos) << loop << "\n" << err;
    }
}

// Loops closed 300 levels down, past the depth where a directory's ancestors
// are no longer walked but looked up by identity: back to the root, to an
// ancestor near the root and to one far below it. Each is warned about once,
// and a link across to another deep chain, which is no loop, is followed.
TEST(Faults, LoopsClosedFarBelowTheRoot) {
    TempTree tree;
    TempTree out;
    const std::string root = tree.path("t");
    std::string a = "t/a";
    std::string near;
    std::string far;
    for (int level = 1; level <= 300; ++level) {
        a += "/d";
        if (level == 99) near = a;
        if (level == 290) far = a;
    }
    std::string b = "t/b";
    std::string across;
    for (int level = 1; level <= 300; ++level) {
        b += "/d";
        if (level == 10) across = b;
    }
    const std::string inA = tree.file(a + "/f", "needle");
    const std::string inB = tree.file(b + "/g", "needle");
    tree.link(root, a + "/toRoot");
    tree.link(tree.path(near), a + "/toNear");
    tree.link(tree.path(far), a + "/toFar");
    tree.link(tree.path(across), a + "/toB");

    const RunResult run =
        runTrawler({"-p", root, "-is", "needle", "-o", out.path("r")}, {.timeoutSeconds = 120});
    EXPECT_EQ(run.status, 0);
    std::map<std::string, std::size_t> counts;
    for (const std::string& line : resultSet(out.path("r"))) ++counts[line];
    EXPECT_EQ(counts[inA], 1u);
    // Through a/.../toB, canonically the same file again.
    EXPECT_EQ(counts[inB], 2u);
    EXPECT_EQ(counts.size(), 2u);
    const std::string bottom = tree.path(a);
    for (const auto& [link, back] : std::vector<std::pair<std::string, std::string>>{
             {"toRoot", root}, {"toNear", tree.path(near)}, {"toFar", tree.path(far)}}) {
        std::string line = "trawler: ";
        line.append(bottom).append("/").append(link);
        line.append(": file system loop: it is the directory ").append(back).append(" again\n");
        EXPECT_NE(run.err.find(line), std::string::npos) << link << "\n" << run.err.substr(0, 3000);
    }
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 3) << run.err.substr(0, 3000);
}

// Makes t/x1 and t/x2 and gives their names in the order the system lists them.
std::vector<std::string> twoDirectoriesInListingOrder(TempTree& tree) {
    tree.dir("t/x1");
    tree.dir("t/x2");
    std::vector<std::string> order;
    for (const auto& entry : stdfs::directory_iterator(tree.path("t"))) {
        order.push_back(entry.path().filename().string());
    }
    return order;
}

// A link to "/" from a small tree, walked as nobody so that only what anyone
// may see is: the walk leaves the tree for the whole machine, comes back to its
// own root through the machine's directories (a loop, reported once), and must
// list the tree's file once and the machine's /etc/passwd. It is held to the
// few levels that reach back to the root, so that it neither walks the whole
// machine nor depends on its size. Names holding a line feed, which anything on
// the machine may have made, are left out by the walk rules: every path listed
// is then one line, and the count line can be checked against them. /sys is
// hidden in a private mount namespace: its links join its directories in a
// graph with exponentially many routes, slow to list even a few levels deep.
TEST(Faults, LinkToTheRootOfTheMachine) {
    for (const std::string& why : {whyNoPrivilegeDrop(), whyNoMountNamespace()}) {
        if (!why.empty()) GTEST_SKIP() << why;
    }
    TempTree tree;
    TempTree out;
    const std::vector<std::string> order = twoDirectoriesInListingOrder(tree);
    const std::string file = tree.file("t/" + order[0] + "/f", "x");
    tree.link("/", "t/" + order[1] + "/root");
    tree.chmod("", 0755);
    out.chmod("", 0777);
    // t/<dir>/root is "/" two levels down; the walk's root is found again as
    // many levels below that as its path has names, and must be listed there.
    const stdfs::path rootNames = stdfs::path(tree.path("t")).relative_path();
    const auto names = static_cast<std::size_t>(std::distance(rootNames.begin(), rootNames.end()));
    const std::string maxDepth = std::to_string(2 + names + 1);
    const RunResult run =
        runTrawler({"-p", tree.path("t"), "-o", out.path("r"), "--max-depth=" + maxDepth,
                    "--exclude=*\n*", "--exclude-dir=*\n*"},
                   {.unprivileged = true,
                    .prefix = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                               "mount -t tmpfs none /sys && exec \"$@\"", "sh"},
                    .timeoutSeconds = 600});
    ASSERT_EQ(run.status, 0) << run.err.substr(0, 2000);
    std::size_t fileListed = 0;
    std::size_t passwdListed = 0;
    const ResultsSummary results = summarizeResults(out.path("r"), 1, [&](const std::string& line) {
        fileListed += line == file ? 1 : 0;
        passwdListed += line == "/etc/passwd" ? 1 : 0;
    });
    std::cout << results.paths << " lines to depth " << maxDepth
              << ", peak memory: " << run.maxRssKiB / 1024 << " MiB\n";
    EXPECT_TRUE(results.whole);
    EXPECT_TRUE(results.counted()) << results.count << " for " << results.paths << " lines";
    ASSERT_FALSE(results.first.empty());
    EXPECT_EQ(results.first.front(), file);
#if !defined(TRAWLER_SANITIZED)
    EXPECT_LT(run.maxRssKiB, kMemoryBoundKiB);
#endif
    // The tree is reached again through the link, as root/tmp/..., where it is
    // the root of the walk and so not entered twice.
    EXPECT_EQ(fileListed, 1u);
    EXPECT_GE(passwdListed, 1u);
    EXPECT_NE(
        run.err.find("trawler: " + tree.path("t") + ": file system loop: it is the directory " +
                     tree.path("t") + " again\n"),
        std::string::npos);
}

// 300 matching files that come first in the walk, then a link into /sys, whose
// links make a graph of exponentially many routes: the 300 are written first
// and at once on any number of cores, and memory stays bounded while the run
// goes on into /sys.
TEST(Faults, WalkOrderComesFirstBeforeALinkIntoSys) {
    if (!stdfs::is_directory("/sys/class")) GTEST_SKIP() << "no /sys/class here";
    TempTree tree;
    TempTree out;
    // Whichever directory the system lists first gets the files, the other the link.
    const std::vector<std::string> order = twoDirectoriesInListingOrder(tree);
    ASSERT_EQ(order.size(), 2u);
    for (int i = 0; i < 300; ++i)
        tree.file("t/" + order[0] + "/a" + std::to_string(i) + "/f", "needle");
    tree.link("/sys/class", "t/" + order[1] + "/s3");
    std::vector<std::string> expected;
    for (const auto& entry : stdfs::directory_iterator(tree.path("t/" + order[0]))) {
        expected.push_back(entry.path().string() + "/f");
    }
    tree.chmod("", 0755);
    out.chmod("", 0777);
    const std::vector<std::vector<std::string>> cpus = {
        {"taskset", "-c", "0"}, {"taskset", "-c", "0,1"}, {}};
    for (const std::vector<std::string>& prefix : cpus) {
        const std::string label = prefix.empty() ? "all cores" : "cores " + prefix.back();
        const RunResult run =
            runTrawler({"-p", tree.path("t"), "-is", "needle", "-o", out.path("r")},
                       {.unprivileged = true, .prefix = prefix, .stopAfterSeconds = 8});
        const ResultsSummary results = summarizeResults(out.path("r"), expected.size());
        EXPECT_TRUE(results.whole) << label;
        EXPECT_EQ(results.first, expected) << label;
        std::cout << label << ": " << results.paths << " lines, peak " << run.maxRssKiB / 1024
                  << " MiB\n";
#if !defined(TRAWLER_SANITIZED)
        EXPECT_GT(run.maxRssKiB, 0) << label;
        EXPECT_LT(run.maxRssKiB, kMemoryBoundKiB) << label;
#endif
    }
}

// A chain of directories with two links from each level to the next: 2^24
// routes, far more than can be walked or held. Under a 256 MiB address space
// the run is stopped by the timeout, never by memory, and never aborts.
TEST(Faults, LinkChainWithMillionsOfRoutesStaysWithinTheBudget) {
    TempTree tree;
    TempTree out;
    const int levels = 24;
    for (int i = 0; i <= levels; ++i) {
        const std::string dir = "t/d" + std::to_string(i);
        tree.file(dir + "/f", "needle");
        if (i < levels) {
            tree.link("../d" + std::to_string(i + 1), dir + "/l1");
            tree.link("../d" + std::to_string(i + 1), dir + "/l2");
        }
    }
#if defined(TRAWLER_SANITIZED)
    // Sanitizers reserve terabytes of address space for their shadow memory.
    const unsigned long long limit = 0;
#else
    const unsigned long long limit = 256ull << 20;
#endif
    const RunResult run =
        runTrawler({"-p", tree.path("t/d0"), "-is", "needle", "-o", out.path("r")},
                   {.stopAfterSeconds = 10, .addressSpaceLimit = limit});
    // 137: stopped by the timeout's SIGKILL. A finished run (0) is as good.
    EXPECT_TRUE(run.status == 137 || run.status == 0) << run.status << "\n"
                                                      << run.err.substr(0, 500);
    EXPECT_EQ(run.err, "");
    const ResultsSummary results = summarizeResults(out.path("r"));
    EXPECT_TRUE(results.whole);
    EXPECT_GT(results.paths, 1000u);
    std::cout << results.paths << " lines, peak " << run.maxRssKiB / 1024 << " MiB\n";
#if !defined(TRAWLER_SANITIZED)
    EXPECT_LT(run.maxRssKiB, kMemoryBoundKiB);
#endif
}

// sysfs and procfs give a file's data in pieces: a read that returns less than
// asked is no end of file there. The kernel's type information, 5 MB read a
// page at a time, holds "crc32c" past its first page.
TEST(Faults, FilesReadInPiecesAreReadToTheirEnd) {
    const std::string btf = "/sys/kernel/btf/vmlinux";
    if (!stdfs::exists(btf)) GTEST_SKIP() << "no " << btf << " on this kernel";
    TempTree out;
    const RunResult run =
        runTrawler({"-p", "/sys/kernel/btf", "-is", "crc32c", "-o", out.path("r")});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::multiset<std::string> listed = resultSet(out.path("r"));
    EXPECT_EQ(listed.count(btf), 1u) << run.err;

    // Mounted inside a tree on a local file system: the mount point is asked
    // about anew, not taken for its parent's file system.
    if (!whyNoMountNamespace().empty()) return;
    TempTree tree;
    tree.dir("t/btf");
    tree.dir("m");
    const std::string mounts =
        "mount -t sysfs none \"$0/m\" && mount --bind \"$0/m/kernel/btf\" \"$0/t/btf\" && "
        "shift && exec \"$@\"";
    const RunResult inside =
        runTrawler({"-p", tree.path("t"), "-is", "crc32c", "-o", out.path("r2")},
                   {.prefix = {"unshare", "--mount", "--propagation", "private", "sh", "-c", mounts,
                               tree.root(), "--"}});
    EXPECT_EQ(inside.status, 0) << inside.err;
    EXPECT_EQ(resultSet(out.path("r2")).count(tree.path("t/btf/vmlinux")), 1u) << inside.err;
}

// 2,000 nested directories, and a chain whose paths outgrow PATH_MAX (over
// 10,000 bytes): no crash, and every file is found, its path written in full,
// since each piece of a long path is opened relative to the one before.
TEST(Faults, DeepAndOverlongPaths) {
    TempTree tree;
    TempTree out;
    tree.dir("t");
    const int top = ::open(tree.path("t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top, 0);

    std::set<std::string> expected;
    std::string deep = tree.path("t/deep");
    int fd = makeDirAt(top, "deep");
    for (int level = 0; level < 2000; ++level) {
        const int next = makeDirAt(fd, "d");
        ::close(fd);
        fd = next;
        deep += "/d";
    }
    createFileAt(fd, "leaf", "needle");
    ::close(fd);
    expected.insert(deep + "/leaf");
    ASSERT_LT(expected.begin()->size(), std::size_t{PATH_MAX});

    const std::string component(200, 'n');
    std::string longPath = tree.path("t/long");
    fd = makeDirAt(top, "long");
    std::size_t beyond = 0;
    for (int level = 0; level < 50; ++level) {
        const int next = makeDirAt(fd, component.c_str());
        ::close(fd);
        fd = next;
        longPath += "/" + component;
        createFileAt(fd, "f", "needle");
        const std::string file = longPath + "/f";
        expected.insert(file);
        if (file.size() >= PATH_MAX) ++beyond;
    }
    ::close(fd);
    ASSERT_GT(longPath.size(), std::size_t{2} * PATH_MAX);
    ASSERT_GT(beyond, 20u);

    const RunResult run = runTrawler({"-p", tree.path("t"), "-is", "needle", "-o", out.path("r")},
                                     {.timeoutSeconds = 300});
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
    const std::multiset<std::string> listed = resultSet(out.path("r"));
    // Compared by count and membership: a failure must not print 10 KB paths.
    EXPECT_EQ(listed.size(), expected.size());
    std::size_t missing = 0;
    for (const std::string& path : expected) missing += listed.count(path) == 1 ? 0 : 1;
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(run.err, "") << run.err.substr(0, 500);

    removeTreeAt(top, "long");
    removeTreeAt(top, "deep");
    ::close(top);
}

// The same small tree of files and links at depth 1 and below 3,000 levels of
// dir/, far past PATH_MAX: each link is resolved from its own directory, so
// the deep copy gives what the shallow one gives, path for path and warning
// for warning, the depth apart.
TEST(Faults, LinksAndFilesBelowPathMaxAreFoundAsAtDepthOne) {
    TempTree tree;
    TempTree out;
    tree.dir("t");
    const std::string outside = tree.file("outside/o", "needle");
    const int top = ::open(tree.path("t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top, 0);
    auto populate = [&outside](int dir) {
        createFileAt(dir, "f", "needle");
        createFileAt(dir, "plain", "nothing");
        const int sub = makeDirAt(dir, "sub");
        createFileAt(sub, "g", "needle");
        ASSERT_EQ(::symlinkat("../f", sub, "back"), 0);  // up and over
        ::close(sub);
        const struct {
            const char* target;
            const char* name;
        } links[] = {
            {"f", "to-file"},        {"sub", "to-dir"},           {"l2", "l1"},
            {"to-file", "l2"},       {"./sub/../f", "dotted"},    {"sub/g", "into-dir"},
            {"nowhere", "dangling"}, {"sub/g/x", "through-file"}, {outside.c_str(), "absolute"},
        };
        for (const auto& link : links) ASSERT_EQ(::symlinkat(link.target, dir, link.name), 0);
    };
    int shallow = makeDirAt(top, "shallow");
    populate(shallow);
    ::close(shallow);
    std::string deep = tree.path("t/deep");
    int fd = makeDirAt(top, "deep");
    for (int level = 0; level < 3000; ++level) {
        const int next = makeDirAt(fd, "dir");
        ::close(fd);
        fd = next;
        deep += "/dir";
    }
    ASSERT_GT(deep.size(), std::size_t{2} * PATH_MAX);
    populate(fd);
    ::close(fd);

    const RunResult run = runTrawler({"-p", tree.path("t"), "-s", "needle", "-o", out.path("r")},
                                     {.timeoutSeconds = 300});
    EXPECT_EQ(run.status, 0);
    // Each copy's results and warnings, named from its own top.
    const std::string shallowTop = tree.path("t/shallow");
    std::multiset<std::string> fromShallow;
    std::multiset<std::string> fromDeep;
    std::size_t elsewhere = 0;
    auto sort = [&](const std::string& line) {
        if (line.rfind(deep + "/", 0) == 0) {
            fromDeep.insert(line.substr(deep.size()));
        } else if (line.rfind(shallowTop + "/", 0) == 0) {
            fromShallow.insert(line.substr(shallowTop.size()));
        } else {
            ++elsewhere;
            EXPECT_EQ(line, outside);
        }
    };
    for (const std::string& line : resultSet(out.path("r"))) sort(line);
    EXPECT_EQ(fromDeep, fromShallow);
    // f itself, to-file, l1, l2, dotted, sub/back and to-dir/back; sub/g,
    // to-dir/g and into-dir.
    EXPECT_EQ(fromShallow, (std::multiset<std::string>{"/f", "/f", "/f", "/f", "/f", "/f", "/f",
                                                       "/sub/g", "/sub/g", "/sub/g"}))
        << "the shallow copy";
    EXPECT_EQ(elsewhere, 2u);  // the absolute link, once from each copy
    std::multiset<std::string> shallowWarnings;
    std::multiset<std::string> deepWarnings;
    for (const std::string& line : splitLines(run.err)) {
        const std::string prefix = "trawler: ";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line.substr(0, 300);
        const std::string rest = line.substr(prefix.size());
        if (rest.rfind(deep + "/", 0) == 0) {
            deepWarnings.insert(rest.substr(deep.size()));
        } else {
            ASSERT_EQ(rest.rfind(shallowTop + "/", 0), 0u) << line.substr(0, 300);
            shallowWarnings.insert(rest.substr(shallowTop.size()));
        }
    }
    EXPECT_EQ(deepWarnings, shallowWarnings);
    EXPECT_EQ(shallowWarnings, (std::multiset<std::string>{
                                   "/dangling: No such file or directory",
                                   "/through-file: Not a directory",
                               }));
    removeTreeAt(top, "deep");
    ::close(top);
}

// A chain of directories `depth` deep below t/chain with one matching file at
// its bottom, built through descriptors; returns the file's path.
std::string buildChain(TempTree& tree, int depth) {
    tree.dir("t");
    const int top = ::open(tree.path("t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) throw std::runtime_error("cannot open t");
    std::string path = tree.path("t/chain");
    int fd = makeDirAt(top, "chain");
    ::close(top);
    for (int level = 0; level < depth; ++level) {
        const int next = makeDirAt(fd, "d");
        ::close(fd);
        fd = next;
        path += "/d";
    }
    createFileAt(fd, "leaf", "needle");
    ::close(fd);
    return path + "/leaf";
}

// Removes what buildChain made, holding one descriptor at a time (a
// descriptor per level would exceed the open-file limit): down to the
// bottom, then up through "..", removing each directory from its parent.
void removeChain(const TempTree& tree) {
    int fd = ::open(tree.path("t/chain").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int depth = 0;
    for (int next; fd >= 0 && (next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0;
         ++depth) {
        ::close(fd);
        fd = next;
    }
    if (fd < 0) return;
    ::unlinkat(fd, "leaf", 0);
    for (; depth > 0; --depth) {
        const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        if (up < 0) return;
        fd = up;
        ::unlinkat(fd, "d", AT_REMOVEDIR);
    }
    ::close(fd);
    ::rmdir(tree.path("t/chain").c_str());
}

// 20,000 nested directories: every ancestor of the directory being listed
// stays listed until the file at the bottom is written, so each must cost
// its name, not its path (which would be some 800 MB over the chain). The
// file is found with its whole path, within the budget and a fixed margin.
TEST(Faults, TwentyThousandDirectoriesDeep) {
    TempTree tree;
    TempTree out;
    const std::string leaf = buildChain(tree, 20000);
    // Reached directly, and through a link from elsewhere, where the chain's
    // paths are built below the link's canonical path.
    tree.link(tree.path("t"), "u/link");
    for (const std::string root : {"t", "u"}) {
        const RunResult run = runTrawler(
            {"-p", tree.path(root), "-is", "needle", "-o", out.path("r")}, {.timeoutSeconds = 300});
        EXPECT_EQ(run.status, 0) << root << ": " << run.err.substr(0, 2000);
        // Compared whole, but not printed: the path is 40 KB.
        EXPECT_TRUE(readFile(out.path("r")) == expectedResults({leaf})) << root;
        EXPECT_EQ(run.err, "") << root;
        std::cout << root << ": peak resident memory: " << run.maxRssKiB / 1024 << " MiB\n";
#if !defined(TRAWLER_SANITIZED)
        EXPECT_LT(run.maxRssKiB, kDeepBoundKiB) << root;
#endif
    }
    removeChain(tree);
}

// The same chain under address-space limits: the run either completes with
// the right answer or says it ran out of memory and exits 2. Never a signal:
// what is listed is freed without recursing once per level.
TEST(Faults, TwentyThousandDirectoriesDeepInASmallAddressSpace) {
#if defined(TRAWLER_SANITIZED)
    GTEST_SKIP() << "sanitizers reserve terabytes of address space for their shadow memory";
#endif
    TempTree tree;
    TempTree out;
    const std::string leaf = buildChain(tree, 20000);
    for (const unsigned long long mib : {48ull, 64ull, 96ull}) {
        const RunResult run =
            runTrawler({"-p", tree.path("t"), "-is", "needle", "-o", out.path("r")},
                       {.timeoutSeconds = 300, .addressSpaceLimit = mib << 20});
        if (run.status == 2) {
            EXPECT_EQ(run.err, "trawler: out of memory\n") << mib << " MiB";
        } else {
            EXPECT_EQ(run.status, 0) << mib << " MiB: " << run.err.substr(0, 2000);
            EXPECT_TRUE(readFile(out.path("r")) == expectedResults({leaf})) << mib << " MiB";
        }
    }
    removeChain(tree);
}

// That the results file lists each of expected once and nothing else, checked
// a line at a time against the set the test holds anyway.
void expectListedOnceEach(const std::string& resultsFile, const std::set<std::string>& expected) {
    std::set<std::string> unlisted = expected;
    std::size_t unexpected = 0;
    std::string firstUnexpected;
    const ResultsSummary results = summarizeResults(resultsFile, 0, [&](const std::string& line) {
        if (unlisted.erase(line) == 1) return;
        if (unexpected++ == 0) firstUnexpected = line;  // not expected, or listed again
    });
    EXPECT_TRUE(results.whole);
    EXPECT_TRUE(results.counted()) << results.count;
    EXPECT_EQ(unexpected, 0u) << "first: " << firstUnexpected;
    EXPECT_EQ(unlisted.size(), 0u) << "first: " << (unlisted.empty() ? "" : *unlisted.begin());
}

// 100,000 files in one directory, and 200,000 in a nested tree: nothing lost,
// nothing listed twice.
TEST(Faults, HundredsOfThousandsOfFiles) {
    TempTree tree;
    tree.dir("t");
    // Directories of files f<first>...f<first + count - 1>; every third file holds
    // the pattern, so some files are read to their end.
    struct Batch {
        std::string dir;
        int first, count;
    };
    std::vector<Batch> batches = {{tree.path("t/flat"), 0, 100'000}};
    for (int a = 0; a < 20; ++a) {
        for (int b = 0; b < 20; ++b) {
            batches.push_back({tree.path("t/nested/" + std::to_string(a) + "/" + std::to_string(b)),
                               100'000 + (a * 20 + b) * 500, 500});
        }
    }
    std::set<std::string> all;
    std::set<std::string> matching;
    for (const Batch& batch : batches) {
        stdfs::create_directories(batch.dir);
        for (int serial = batch.first; serial < batch.first + batch.count; ++serial) {
            const std::string path = batch.dir + "/f" + std::to_string(serial);
            all.insert(path);
            if (serial % 3 == 0) matching.insert(path);
        }
    }
    // Created from several threads: the file system, not the test, sets the pace.
    std::atomic<std::size_t> nextBatch{0};
    std::vector<std::thread> creators;
    creators.reserve(8);
    for (int t = 0; t < 8; ++t) {
        creators.emplace_back([&] {
            for (std::size_t i; (i = nextBatch++) < batches.size();) {
                const int fd = ::open(batches[i].dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                for (int serial = batches[i].first; serial < batches[i].first + batches[i].count;
                     ++serial) {
                    const std::string name = std::string("f").append(std::to_string(serial));
                    createFileAt(fd, name.c_str(), serial % 3 == 0 ? "..needle.." : "..needl..");
                }
                ::close(fd);
            }
        });
    }
    for (std::thread& creator : creators) creator.join();
    ASSERT_EQ(all.size(), 300'000u);

    RunResult run = runTrawler({"-p", tree.path("t"), "-is", "needle", "-o", tree.path("r")},
                               {.timeoutSeconds = 300});
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
    expectListedOnceEach(tree.path("r"), matching);
    std::cout << "peak resident memory, 300,000 files: " << run.maxRssKiB << " KiB\n";

    run = runTrawler({"-p", tree.path("t"), "-o", tree.path("r")}, {.timeoutSeconds = 300});
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
    expectListedOnceEach(tree.path("r"), all);
    // Much faster than the fixture's general clean-up.
    std::vector<std::thread> removers;
    removers.reserve(20);
    for (int a = 0; a < 20; ++a) {
        removers.emplace_back([&, a] { removeTree(tree.path("t/nested/" + std::to_string(a))); });
    }
    removeTree(tree.path("t/flat"));
    for (std::thread& remover : removers) remover.join();
}

// After the caches are emptied, opening a file waits on the disk, and files
// take another road: gathered, opened in inode order, asked for ahead and read
// by threads of their own. The answer stays the one a warm cache gives, also
// with so few descriptors allowed that reading ahead runs short of them.
TEST(Faults, ColdCacheGivesTheWarmAnswer) {
    if (const std::string why = whyNoColdCache(); !why.empty()) GTEST_SKIP() << why;
    TempTree tree;
    // Small directories and one of 2,000 files; every third file matches, some
    // only past the first read, and some are larger than a split part.
    for (int d = 0; d < 30; ++d) {
        for (int f = 0; f < 40; ++f) {
            const int serial = d * 40 + f;
            std::string contents = serial % 3 == 0 ? "a needle" : "nothing";
            if (serial % 7 == 0) contents.insert(0, std::string(200 << 10, 'x'));
            tree.file("t/d" + std::to_string(d) + "/f" + std::to_string(f), contents);
        }
    }
    const int flat = ::open(tree.dir("t/flat").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(flat, 0);
    for (int f = 0; f < 2000; ++f) {
        createFileAt(flat, ("f" + std::to_string(f)).c_str(), f % 3 == 0 ? "needle" : "needl");
    }
    ::close(flat);
    tree.file("t/large", std::string(40 << 20, 'y') + "needle");
    const std::vector<std::string> args = {"-p",     tree.path("t"), "-is",
                                           "needle", "-o",           tree.path("r")};
    RunResult run = runTrawler(args);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(resultPaths(tree.path("r")).size(), 400u + 667u + 1u);
    const std::string warm = readFile(tree.path("r"));  // some 1,000 lines
    std::vector<std::vector<std::string>> prefixes = {{}};
#ifndef TRAWLER_SANITIZED
    // ThreadSanitizer keeps one descriptor table for all threads, which twelve
    // descriptors cannot serve; the shipped build gives each thread its own.
    prefixes.push_back({"prlimit", "--nofile=12"});
#endif
    for (const std::vector<std::string>& prefix : prefixes) {
        dropCaches();
        run = runTrawler(args, {.prefix = prefix});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(readFile(tree.path("r")), warm) << (prefix.empty() ? "" : prefix[1]);
    }
}

// With few descriptors a run holds fewer open and still finds every file;
// below what it can work with it stops with status 2 and says so, never
// "Found: 0". The run starts with the standard three open and opens the
// results file, so 6 leaves one directory and one file per thread. The
// tree has nested directories, a file large enough to split, and the
// results file inside it, which the writer opens to scan at its turn.
TEST(Faults, FewDescriptorsFindEveryFileOrStopWithAMessage) {
    TempTree tree;
    for (int a = 0; a < 30; ++a) {
        for (int b = 0; b < 10; ++b) {
            const std::string dir = "t/a" + std::to_string(a) + "/b" + std::to_string(b) + "/";
            for (int f = 0; f < 12; ++f) {
                tree.file(dir + "f" + std::to_string(f), f % 4 == 3 ? "nothing" : "a needle");
            }
        }
    }
    tree.file("t/large", std::string(20 << 20, 'y') + "needle");
    const std::vector<std::string> args = {"-p",     tree.path("t"), "-is",
                                           "needle", "-o",           tree.path("t/a0/r")};
    RunResult run = runTrawler(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string unlimited = readFile(tree.path("t/a0/r"));
    ASSERT_EQ(resultPaths(tree.path("t/a0/r")).size(), 30u * 10 * 9 + 1);
    const std::string all = "0-" + std::to_string(std::thread::hardware_concurrency() - 1);
    for (const char* cpus : {"0", "0-1", all.c_str()}) {
        for (const int limit : {6, 7, 8, 12, 32}) {
            const std::string label =
                std::string("cpus ") + cpus + ", limit " + std::to_string(limit);
            run = runTrawler(args, {.prefix = {"taskset", "-c", cpus, "prlimit",
                                               "--nofile=" + std::to_string(limit), "--"}});
            EXPECT_EQ(run.status, 0) << label;
            EXPECT_EQ(run.err.substr(0, 500), "") << label;
            EXPECT_TRUE(readFile(tree.path("t/a0/r")) == unlimited) << label;
        }
        // 5 leaves the run nothing but its results file. (Below 5 the probe
        // that measures the run could not start.)
        for (const int limit : {5}) {
            const std::string label =
                std::string("cpus ") + cpus + ", limit " + std::to_string(limit);
            run = runTrawler(args, {.prefix = {"taskset", "-c", cpus, "prlimit",
                                               "--nofile=" + std::to_string(limit), "--"}});
            EXPECT_EQ(run.status, 2) << label;
            EXPECT_EQ(run.err, "trawler: too few file descriptors (limit " + std::to_string(limit) +
                                   ", at least 6 needed)\n")
                << label;
            EXPECT_EQ(readFile(tree.path("t/a0/r")), "") << label;
        }
    }
}

// With every file read by the read threads, as on a cold cache, the pool
// fits the address space as the workers do: fewer threads, smaller stacks,
// never an "out of memory" where a warm run completes. The probe runs the
// engine so, since emptying the caches would slow the whole machine.
TEST(Faults, ColdReadsFitASmallAddressSpace) {
#ifdef TRAWLER_SANITIZED
    GTEST_SKIP() << "sanitizers reserve far more address space than these limits";
#endif
    // Many small directories: each is a batch of its own for the pool, which
    // starts a thread more whenever none is idle.
    TempTree tree;
    for (int a = 0; a < 40; ++a) {
        for (int b = 0; b < 10; ++b) {
            const std::string dir = "t/a" + std::to_string(a) + "/b" + std::to_string(b) + "/";
            for (int f = 0; f < 10; ++f) {
                tree.file(dir + "f" + std::to_string(f), f % 3 == 0 ? "a needle" : "nothing");
            }
        }
    }
    RunResult run = runTrawler({"-p", tree.path("t"), "-is", "needle", "-o", tree.path("warm")});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string warm = readFile(tree.path("warm"));
    ASSERT_EQ(resultPaths(tree.path("warm")).size(), 40u * 10 * 4);
    for (const unsigned mib : {48u, 64u, 96u, 112u}) {
        for (const char* workers : {"1", "2", "7"}) {
            const std::string label =
                std::to_string(mib) + " MiB, " + std::string(workers) + " workers";
            run = runTrawler({tree.path("t"), "needle", tree.path("r"), workers},
                             {.addressSpaceLimit = static_cast<unsigned long long>(mib) << 20,
                              .binary = coldReadProbe()});
            EXPECT_EQ(run.status, 0) << label;
            EXPECT_EQ(run.err.substr(0, 500), "") << label;
            EXPECT_TRUE(readFile(tree.path("r")) == warm) << label;
        }
    }
}

// The results file fills up or is refused in the middle of a run, on file
// systems mounted for the test in a private mount namespace.
TEST(Faults, ResultsFileOnAFullOrReadOnlyFileSystem) {
    if (const std::string why = whyNoMountNamespace(); !why.empty()) GTEST_SKIP() << why;
    TempTree tree;
    for (int i = 0; i < 500; ++i)
        tree.file("t/" + std::string(100, 'x') + std::to_string(i), "needle");
    tree.dir("mnt");
    const std::string results = tree.path("mnt/r");
    const struct {
        const char* mount;
        const char* reason;
    } cases[] = {
        // 500 lines of over 100 bytes do not fit in 16 KiB: a later write fails.
        {"mount -t tmpfs -o size=16k none \"$0\"", "No space left on device"},
        {"mount -t tmpfs -o ro none \"$0\"", "Read-only file system"},
    };
    // What the mount held once the run ended, copied out of its namespace.
    const std::string copy = tree.path("copy");
    for (const auto& c : cases) {
        const RunResult run = runTrawler(
            {"-p", tree.path("t"), "-is", "needle", "-o", results},
            {.prefix = {
                 "unshare", "--mount", "--propagation", "private", "sh", "-c",
                 std::string(c.mount) +
                     " && shift && { \"$@\"; s=$?; cat \"$0/r\" > \"$0/../copy\" 2>/dev/null;"
                     " exit $s; }",
                 tree.path("mnt"), "--"}});
        EXPECT_EQ(run.status, 2) << c.reason;
        EXPECT_EQ(run.err, "trawler: " + results + ": " + c.reason + "\n");
        // Cut back to the last whole line: half a path could name another file.
        const std::string written = readFile(copy);
        for (const std::string& line : splitLines(written)) {
            EXPECT_EQ(line.rfind(tree.path("t/"), 0), 0u) << line;
        }
        if (std::string(c.reason) == "No space left on device") {
            EXPECT_FALSE(written.empty());
        }
    }
}

// The index is saved onto a file system too small for it: the run still
// completes, says why the index was not written in the system's own words,
// and leaves no temporary behind.
TEST(Faults, IndexOnAFullFileSystem) {
    if (const std::string why = whyNoMountNamespace(); !why.empty()) GTEST_SKIP() << why;
    TempTree tree;
    // Entries of some 50 bytes each: 1,000 files do not fit in 16 KiB.
    for (int i = 0; i < 1000; ++i) tree.file("t/f" + std::to_string(i), "some text");
    tree.dir("mnt");
    // Recorded only once written longer ago than a tick of the clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    const std::string index = tree.path("mnt/idx");
    const std::string script =
        "mount -t tmpfs -o size=16k none \"$0\" && shift && { \"$@\"; s=$?; "
        "ls -A \"$0\" > \"$0/../listing\"; exit $s; }";
    const RunResult run =
        runTrawler({"-p", tree.path("t"), "-s", "needle", "-o", tree.path("r"), "--index=" + index},
                   {.prefix = {"unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                               tree.path("mnt"), "--"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "trawler: " + index + ": not written: No space left on device\n");
    EXPECT_EQ(readFile(tree.path("r")), "Found: 0\n");
    EXPECT_EQ(readFile(tree.path("listing")), "");
}

// On overlayfs whose upper layer is another file system, a listing gives the
// directory's device while a file's own is the upper layer's: the results file
// and a hard link to it beside it are still each scanned as the results file,
// at its turn, by the writer. The mounts live in a namespace that a holder
// keeps; the test reaches them through /proc/<holder>/root.
TEST(Faults, HardLinkToTheResultsFileOnOverlayfsIsScannedAtItsTurn) {
    if (const std::string why = whyNoMountNamespace(); !why.empty()) GTEST_SKIP() << why;
    TempTree tree;
    tree.dir("lower");
    tree.dir("u");
    tree.dir("m");
    const std::string script =
        "mount -t tmpfs none \"$0/u\" && mkdir \"$0/u/up\" \"$0/u/work\" &&"
        " mount -t overlay overlay -o \"lowerdir=$0/lower,upperdir=$0/u/up,workdir=$0/u/work\""
        " \"$0/m\" && echo $$ > \"$0/pid.new\" || echo 0 > \"$0/pid.new\";"
        " mv \"$0/pid.new\" \"$0/pid\"; exec sleep 120";
    TrawlerProcess holder({}, {.prefix = {"unshare", "--mount", "--propagation", "private", "sh",
                                          "-c", script, tree.root()}});
    const std::string pidFile = tree.path("pid");
    // A watchdog only: the holder is ready in milliseconds.
    for (int i = 0; i < 1000 && !std::filesystem::exists(pidFile); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(pidFile)) << "the holder never came up";
    const std::string pid = splitLines(readFile(pidFile)).at(0);
    if (pid == "0") GTEST_SKIP() << "overlayfs cannot be mounted here";
    const std::string inside = "/proc/" + pid + "/root";
    const std::vector<std::string> nsenter = {"nsenter", "--mount=/proc/" + pid + "/ns/mnt", "--"};

    const std::string t = tree.path("m/t");
    for (int d = 0; d < 10; ++d) {
        for (int f = 0; f < 20; ++f) {
            const std::string dir = t + "/d" + std::to_string(d);
            std::filesystem::create_directories(inside + dir);
            const std::string file = dir + "/f" + std::to_string(f);
            writeFile(inside + file, file + kLineEnd);
        }
    }
    const std::string output = t + "/d5/out";
    const std::string link = t + "/d2/link";
    writeFile(inside + output, "");
    std::filesystem::create_hard_link(inside + output, inside + link);

    // The walk order, from a listing of every file into a results file outside the tree.
    RunResult run = runTrawler({"-p", t, "-o", tree.path("order")}, {.prefix = nsenter});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> order = resultPaths(tree.path("order"));
    const auto at = [&order](const std::string& path) {
        return std::find(order.begin(), order.end(), path) - order.begin();
    };
    ASSERT_LT(at(link), static_cast<long>(order.size()));
    // The pattern is the line of the file nearest before the link (after it,
    // should the link come first): a link scanned before its turn misses it.
    long near = at(link) - 1;
    while (near >= 0 && order[near] == output) --near;
    if (near < 0) near = at(link) + (order[at(link) + 1] == output ? 2 : 1);
    const std::string neighbour = order[near];
    std::vector<std::string> expected;
    for (const std::string& path : order) {
        const bool own = path == output || path == link;
        if (path == neighbour || (own && at(path) > near)) expected.push_back(path);
    }
    for (const std::vector<std::string>& cpus :
         {std::vector<std::string>{"taskset", "-c", "0"},
          std::vector<std::string>{"taskset", "-c", "0,1"}, std::vector<std::string>{}}) {
        std::vector<std::string> prefix = nsenter;
        prefix.insert(prefix.end(), cpus.begin(), cpus.end());
        for (int repeat = 0; repeat < 5; ++repeat) {
            run = runTrawler({"-p", t, "-is", neighbour + kLineEnd, "-o", output},
                             {.prefix = prefix});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(readFile(inside + output), expectedResults(expected))
                << (cpus.empty() ? "all" : cpus[2]) << " processors";
        }
    }
}

// A FIFO with a writer, a bound socket and a link to /dev/zero: listed for the
// empty pattern, never read, and the run does not wait on any of them.
TEST(Faults, FifoSocketAndDevice) {
    TempTree tree;
    const std::string fifo = tree.fifo("t/fifo");
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "needle", 6), 6);
    const std::string socketPath = tree.path("t/socket");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(sock, 1), 0);
    tree.link("/dev/zero", "t/zero");
    const std::string file = tree.file("t/file", "needle");

    RunResult run = runTrawler({"-p", tree.path("t"), "-is", "needle", "-o", tree.path("r")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readFile(tree.path("r")), expectedResults({file}));

    run = runTrawler({"-p", tree.path("t"), "-o", tree.path("r")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::multiset<std::string> listed = resultSet(tree.path("r"));
    EXPECT_EQ(listed, (std::multiset<std::string>{fifo, socketPath, "/dev/zero", file}));

    char left[16] = {};
    EXPECT_EQ(::read(writer, left, sizeof left), 6) << "the FIFO was read";
    ::close(writer);
    ::close(sock);
}

}  // namespace

}  // namespace trawler

#else  // _WIN32

namespace trawler {

namespace {

// What each POSIX-only case needs; Windows' own cases are in windows_test.cpp.
TEST(Faults, TreeChangingDuringTheWalk) {
    GTEST_SKIP() << "builds its tree with openat and symlink";
}
TEST(Faults, PermissionDeniedAtSeveralDepths) {
    GTEST_SKIP() << "needs POSIX permissions and user nobody";
}
TEST(Faults, LoopsClosedFarBelowTheRoot) {
    GTEST_SKIP() << "needs POSIX symbolic links (Windows: Windows.DirectoryLinkLoop)";
}
TEST(Faults, SymbolicLinkLoops) {
    GTEST_SKIP() << "needs POSIX symbolic links (Windows: Windows.DirectoryLinkLoop)";
}
TEST(Faults, LinkToTheRootOfTheMachine) { GTEST_SKIP() << "needs unshare, mount and user nobody"; }
TEST(Faults, DeepAndOverlongPaths) {
    GTEST_SKIP() << "builds its tree with openat (Windows: Windows.PathsBeyondTheLongPathLimit)";
}
TEST(Faults, HundredsOfThousandsOfFiles) {
    GTEST_SKIP() << "builds its tree with openat (Windows: Windows.HundredThousandEntries)";
}
TEST(Faults, LinksAndFilesBelowPathMaxAreFoundAsAtDepthOne) {
    GTEST_SKIP() << "builds its tree with openat and symlinkat";
}
TEST(Faults, TwentyThousandDirectoriesDeep) { GTEST_SKIP() << "builds its tree with openat"; }
TEST(Faults, TwentyThousandDirectoriesDeepInASmallAddressSpace) {
    GTEST_SKIP() << "builds its tree with openat and limits the address space with prlimit";
}
TEST(Faults, ResultsFileOnAFullOrReadOnlyFileSystem) { GTEST_SKIP() << "needs unshare and mount"; }
TEST(Faults, IndexOnAFullFileSystem) { GTEST_SKIP() << "needs unshare and mount"; }
TEST(Faults, ColdCacheGivesTheWarmAnswer) { GTEST_SKIP() << "needs /proc/sys/vm/drop_caches"; }
TEST(Faults, FewDescriptorsFindEveryFileOrStopWithAMessage) {
    GTEST_SKIP() << "needs prlimit and taskset";
}
TEST(Faults, ColdReadsFitASmallAddressSpace) { GTEST_SKIP() << "needs prlimit"; }
TEST(Faults, FifoSocketAndDevice) { GTEST_SKIP() << "needs a FIFO, a Unix socket and /dev/zero"; }

}  // namespace

}  // namespace trawler

#endif  // _WIN32
