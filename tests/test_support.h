#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace trawler {

// How the system writes a path separator and a text file's line end.
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
inline constexpr const char* kLineEnd = "\r\n";
#else
inline constexpr char kSeparator = '/';
inline constexpr const char* kLineEnd = "\n";
#endif

// A temporary directory tree, removed with everything in it when destroyed.
class TempTree {
  public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    // The canonical absolute path of the root, or of rel below it.
    const std::string& root() const { return root_; }
    std::string path(std::string_view rel) const;

    // Each creates missing parent directories and returns path(rel).
    std::string file(std::string_view rel, std::string_view contents = "");
    std::string dir(std::string_view rel);
    std::string link(std::string_view target, std::string_view rel);
    std::string fifo(std::string_view rel);
    void chmod(std::string_view rel, unsigned mode);

  private:
    std::string root_;
};

std::string readFile(const std::string& path);
// The lines of text, each without its line end (kLineEnd); fails the test if
// the text ends inside a line.
std::vector<std::string> splitLines(const std::string& text);
void writeFile(const std::string& path, std::string_view contents);
// A file of size bytes whose last bytes are tail, all before them a hole: long
// to read, nothing on the disk.
void sparseFile(const std::string& path, std::uintmax_t size, std::string_view tail);

// A results file read a line at a time: a run that walks without end can
// write gigabytes, so no test holds one whole.
struct ResultsSummary {
    std::size_t paths = 0;           // whole path lines, the count line left out
    std::vector<std::string> first;  // the first few path lines
    std::vector<std::string> last;   // the last few path lines
    std::string count;               // the closing "Found: N" line, empty when there is none
    bool whole = true;               // no line cut short at the end

    // Whether the count line is there and gives the number of path lines.
    bool counted() const { return count == "Found: " + std::to_string(paths); }
};
// Reads path; keep is how many lines first and last hold, and eachPath, when
// given, is shown every path line in order.
ResultsSummary summarizeResults(const std::string& path, std::size_t keep = 5,
                                const std::function<void(const std::string&)>& eachPath = {});
// The path lines of a results file small enough to hold, in order; fails the
// test unless the file is whole and its count line is right.
std::vector<std::string> resultPaths(const std::string& path);

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    long maxRssKiB = -1;  // peak resident memory of the trawler process; -1: unknown
};

struct RunOptions {
    std::string cwd;                  // empty: the test's own working directory
    bool unprivileged = false;        // run as user nobody
    std::vector<std::string> prefix;  // e.g. {"taskset", "-c", "0"}
    unsigned timeoutSeconds = 60;     // then the run is killed (SIGALRM)
    // When set, trawler itself is stopped (SIGKILL) after this long, with its
    // peak memory still measured: for runs that are not meant to finish.
    unsigned stopAfterSeconds = 0;
    // When set, trawler runs with its address space limited to this many bytes.
    unsigned long long addressSpaceLimit = 0;
    // Standard descriptors (0, 1, 2) trawler starts without; POSIX only.
    std::vector<int> closedDescriptors;
    // What runs in trawler's place, given the same arguments; empty: trawler.
    std::string binary;
    // When set (Linux), trawler's standard error is this descriptor (a
    // terminal, say) rather than a file; RunResult::err is then empty.
    int stderrFd = -1;
};

// A started run of the built trawler binary, for tests that act on it while it runs.
class TrawlerProcess {
  public:
    TrawlerProcess(const std::vector<std::string>& args, const RunOptions& options = {});
    ~TrawlerProcess();  // kills and reaps a run still going
    TrawlerProcess(const TrawlerProcess&) = delete;
    TrawlerProcess& operator=(const TrawlerProcess&) = delete;

    // Linux: the stop signals (SIGINT, SIGTERM, SIGHUP, SIGPIPE) reach trawler
    // itself; SIGKILL ends the probe and with it trawler.
    void kill(int signal);
    RunResult wait();

  private:
#ifdef _WIN32
    void* process_ = nullptr;
    unsigned timeoutSeconds_ = 60;
#endif
    int pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    int rssFd_ = -1;
    std::string outName_;
    std::string errName_;
    std::string rssName_;
};

// Runs the built trawler binary with args and waits for it; a run that hangs is
// killed after options.timeoutSeconds so a test fails instead of blocking the suite.
RunResult runTrawler(const std::vector<std::string>& args, const RunOptions& options = {});

// The probe that runs the engine with every file read by the read threads,
// as on a cold cache (tests/cold_read_probe.cpp); POSIX only. Its arguments:
// root, pattern, results file, workers.
std::string coldReadProbe();

// Why a test cannot run the binary as user nobody here (setpriv needs root to
// change credentials), or empty when it can. Tests that need it skip with this.
std::string whyNoPrivilegeDrop();
// Why a test cannot mount a file system of its own in a private mount
// namespace here (root, unshare and mount are needed), or empty when it can.
std::string whyNoMountNamespace();

// Why a test cannot empty the kernel's caches here, or empty when it can: it
// needs root and a writable /proc/sys/vm/drop_caches, and it must be asked for
// (TRAWLER_COLD_TESTS=1, as CI sets), since it slows every program on the
// machine for a while. The tests that use it carry the CTest label "cold".
std::string whyNoColdCache();
// Writes out what is dirty, then empties the page cache and the caches of
// names and inodes, for the whole machine: what follows reads from the disk.
void dropCaches();

// The results file's lines for these paths, in order, and the count line.
std::string expectedResults(const std::vector<std::string>& paths);

}  // namespace trawler
