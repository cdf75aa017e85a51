/*
 * Runs the trawler binary as a child process and gives tests the material around such runs:
 * temporary trees, checks on results files, and reasons to skip. A TrawlerProcess starts the run
 * in its constructor, with output sent to scratch files. wait() must come before any output is
 * read: it reaps the child, loads those files and deletes them, and the destructor kills and waits
 * for a run still going. Windows and POSIX each have their own implementation. The whyNo functions
 * return a reason a test cannot run here, or an empty string when it can.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace trawler {

namespace stdfs = std::filesystem;

#ifdef _WIN32
namespace {
// A new directory with a name of its own below the temporary directory.
std::string makeTempDir(const char* prefix) {
    // Static, so a second call in the same process goes on to fresh numbers instead of retrying
    // used ones; the process id keeps test programs running at once apart.
    static unsigned counter = 0;
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        const stdfs::path dir =
            stdfs::temp_directory_path() /
            (prefix + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter));
        // create_directory returns false for a name that already exists, so a directory left by an
        // earlier process with the same id is skipped, not shared.
        if (stdfs::create_directory(dir)) return stdfs::canonical(dir).make_preferred().string();
    }
    throw std::runtime_error("cannot create a temporary directory");
}
}  // namespace

TempTree::TempTree() : root_(makeTempDir("trawler-test-")) {}
#else
// mkdtemp writes the chosen name over the X's in place, so pattern holds the real directory
// afterwards. The canonical form resolves symbolic links in the temporary path, so root_ names the
// directory itself.
TempTree::TempTree() {
    std::string pattern = (stdfs::temp_directory_path() / "trawler-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = stdfs::canonical(pattern).string();
}
#endif

TempTree::~TempTree() {
    // Give back any permission a test took away, so everything can be removed.
    std::error_code ignored;
    // Each entry gets its mode before increment() descends into it, so a directory a test made
    // unreadable can be opened by then. An error turns the iterator into the end iterator, which
    // stops the walk without throwing from a destructor.
    for (auto it = stdfs::recursive_directory_iterator(root_, ignored);
         it != stdfs::recursive_directory_iterator(); it.increment(ignored)) {
#ifndef _WIN32
        // chmod follows symbolic links, so without this check a link could change the mode of a
        // target outside the tree.
        if (!it->is_symlink()) ::chmod(it->path().c_str(), 0755);
#endif
    }
    stdfs::remove_all(root_, ignored);
}

// Only builds the name and creates nothing. An empty rel gives the root without a trailing
// separator; callers write '/' on both systems.
std::string TempTree::path(std::string_view rel) const {
    if (rel.empty()) return root_;
    std::string p = root_ + kSeparator + std::string(rel);
#ifdef _WIN32
    std::replace(p.begin(), p.end(), '/', '\\');
#endif
    return p;
}

// Creates missing parent directories first; an existing file of that name is replaced.
std::string TempTree::file(std::string_view rel, std::string_view contents) {
    std::string p = path(rel);
    stdfs::create_directories(stdfs::path(p).parent_path());
    writeFile(p, contents);
    return p;
}

std::string TempTree::dir(std::string_view rel) {
    std::string p = path(rel);
    stdfs::create_directories(p);
    return p;
}

// The target is stored as given, so a relative one is resolved from the link's own directory, not
// from the tree's root.
std::string TempTree::link(std::string_view target, std::string_view rel) {
    std::string p = path(rel);
    stdfs::create_directories(stdfs::path(p).parent_path());
#ifdef _WIN32
    // std::filesystem cannot make links here; the system call can where the
    // account (or Wine) allows.
    const std::wstring from = stdfs::path(p).wstring();
    std::wstring to = stdfs::path(std::string(target)).make_preferred().wstring();
    // Windows keeps file links and directory links apart, so the kind must be known now. A
    // relative target is looked up from the link's parent first; one that does not exist yet
    // becomes a file link.
    const DWORD flags =
        stdfs::is_directory(stdfs::path(p).parent_path() / to) || stdfs::is_directory(to)
            ? SYMBOLIC_LINK_FLAG_DIRECTORY
            : 0;
    // Wine 8 reports success and makes nothing.
    if (!::CreateSymbolicLinkW(from.c_str(), to.c_str(), flags) ||
        ::GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES) {
        throw std::runtime_error("cannot create a symbolic link " + p);
    }
#else
    stdfs::create_symlink(std::string(target), p);
#endif
    return p;
}

// Only makes the FIFO. A plain open of one end blocks until the other end is opened, so a test
// that reads it should open it with O_NONBLOCK before starting the run.
std::string TempTree::fifo(std::string_view rel) {
    std::string p = path(rel);
    stdfs::create_directories(stdfs::path(p).parent_path());
#ifdef _WIN32
    throw std::runtime_error("no FIFOs on Windows: " + p);
#else
    if (::mkfifo(p.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
    return p;
#endif
}

void TempTree::chmod(std::string_view rel, unsigned mode) {
#ifdef _WIN32
    (void)mode;
    throw std::runtime_error("no POSIX permissions on Windows: " + path(rel));
#else
    if (::chmod(path(rel).c_str(), mode) != 0) throw std::runtime_error("chmod failed");
#endif
}

// A file that cannot be opened reads as an empty string, with no error. Binary mode keeps line
// ends as they are on disk, which the line checks below depend on.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A failed open leaves the stream in a failed state, so the check after the write reports that
// too.
void writeFile(const std::string& path, std::string_view contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// size is the whole length, tail included: size 1,000,000 with a 10-byte tail makes a hole of
// 999,990 bytes and then appends the 10. size must be at least the tail's length, since the
// subtraction is unsigned.
void sparseFile(const std::string& path, std::uintmax_t size, std::string_view tail) {
    writeFile(path, "");
    // Growing a file by its length leaves a hole on both systems' file systems.
    stdfs::resize_file(path, size - tail.size());
    // Append mode, because truncating here would throw the hole away.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Reads one line at a time and stores at most keep paths from each end, so a huge results file
// needs little memory. With keep 1, the lines a, b and "Found: 2" give first {a}, last {b}, paths
// 2 and count "Found: 2".
ResultsSummary summarizeResults(const std::string& path, std::size_t keep,
                                const std::function<void(const std::string&)>& eachPath) {
    // Lines end in kLineEnd: split at its last byte, then check the bytes before.
    const std::string_view end = kLineEnd;
    // For "\r\n" the split is at '\n' and each line must still end in '\r'; for "\n" the part
    // before is empty and that check passes for every line.
    const char delimiter = end.back();
    const std::string_view beforeDelimiter = end.substr(0, end.size() - 1);
    ResultsSummary summary;
    std::deque<std::string> last;
    // Called once per path, in file order. last is a sliding window that drops its oldest entry
    // when full, so with no more than keep paths first and last hold the same ones. The line is
    // moved away at the end, after the callback and first have used it.
    const auto take = [&](std::string&& line) {
        ++summary.paths;
        if (eachPath) eachPath(line);
        if (summary.first.size() < keep) summary.first.push_back(line);
        if (keep == 0) return;
        if (last.size() == keep) last.pop_front();
        last.push_back(std::move(line));
    };
    // The count line is told from a path only once nothing follows it.
    std::string pending;
    // Separate from pending, because an empty line is also a line and must be counted.
    bool havePending = false;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line, delimiter);) {
        // getline sets eof here only if the data ran out before a delimiter. A file ending in a
        // delimiter instead makes the next getline fail, which ends the loop with whole untouched.
        if (in.eof() || !line.ends_with(beforeDelimiter)) {
            summary.whole = false;  // cut short, or a line end only in part
            break;
        }
        line.resize(line.size() - beforeDelimiter.size());
        // A further line proves that the held one was not the last, so it is a path even if it
        // starts with "Found: ".
        if (havePending) take(std::move(pending));
        pending = std::move(line);
        havePending = true;
    }
    // Also reached after a cut line: the last whole line before it is still handled, and the cut
    // text itself is dropped.
    if (havePending) {
        if (pending.starts_with("Found: ")) {
            summary.count = std::move(pending);
        } else {
            take(std::move(pending));
        }
    }
    summary.last.assign(std::make_move_iterator(last.begin()), std::make_move_iterator(last.end()));
    return summary;
}

// Passes keep 0, so the summary stores no paths and the callback collects them all. The
// expectations are not fatal: a bad file fails the test, but the paths found are still returned.
std::vector<std::string> resultPaths(const std::string& path) {
    std::vector<std::string> paths;
    const ResultsSummary summary =
        summarizeResults(path, 0, [&paths](const std::string& line) { paths.push_back(line); });
    EXPECT_TRUE(summary.whole) << path << " ends inside a line";
    EXPECT_TRUE(summary.counted())
        << path << ": count line \"" << summary.count << "\" after " << summary.paths << " paths";
    return paths;
}

#ifdef _WIN32
namespace {

// Looks in the directory of the running test program, so the result does not depend on the current
// directory.
std::string besideThisProgram(const char* name) {
    wchar_t self[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return (stdfs::path(std::wstring(self, length)).parent_path() / name).string();
}

// One argument as the C runtime's command-line parser reads it back.
void appendQuoted(std::string& line, const std::string& word) {
    if (!line.empty()) line.push_back(' ');
    // An empty word needs quotes or it would vanish from the command line. Backslashes alone need
    // none: they are literal unless a quote follows.
    if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) {
        line += word;
        return;
    }
    line.push_back('"');
    std::size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled and one more escapes the quote, so a\"b becomes
        // "a\\\"b". Before any other character they go out unchanged.
        line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, '\\');
    line.push_back('"');
}

// A child gets only handles marked inheritable, hence the TRUE here together with the inherit
// argument of CreateProcessA.
HANDLE inheritableFile(const std::string& name, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return ::CreateFileA(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

TrawlerProcess::TrawlerProcess(const std::vector<std::string>& args, const RunOptions& options)
    : timeoutSeconds_(options.timeoutSeconds) {
    if (options.unprivileged || !options.prefix.empty()) {
        throw std::runtime_error("runs as another user or under a wrapper are POSIX-only");
    }
    const std::string scratch = makeTempDir("trawler-run-");
    outName_ = scratch + "\\out";
    errName_ = scratch + "\\err";
    // No separate memory file is used on Windows: this holds the scratch directory, which wait()
    // removes along with both output files.
    rssName_ = scratch;
    std::string line;
    const std::string binary = besideThisProgram(TRAWLER_BINARY);
    appendQuoted(line, binary);
    for (const std::string& arg : args) appendQuoted(line, arg);

    HANDLE out = inheritableFile(outName_, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = inheritableFile(errName_, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE in = inheritableFile("NUL", GENERIC_READ, OPEN_EXISTING);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    const BOOL started =
        ::CreateProcessA(binary.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                         options.cwd.empty() ? nullptr : options.cwd.c_str(), &startup, &process);
    // The child has its own copies by now. Closing before the check on started means that a failed
    // start leaves no handle open.
    for (HANDLE h : {out, err, in}) {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
    if (!started) throw std::runtime_error("cannot start " + binary);
    ::CloseHandle(process.hThread);
    process_ = process.hProcess;
}

// wait() clears process_, so this does nothing after a finished wait; otherwise it ends the run
// and removes its scratch directory.
TrawlerProcess::~TrawlerProcess() {
    if (process_ != nullptr) {
        kill(9);
        wait();
    }
}

// Windows has no signals: any of them ends the run as SIGKILL would.
void TrawlerProcess::kill(int signal) {
    // The exit code follows the POSIX form, 128 plus the signal, so SIGINT (2) gives 130 on both
    // systems.
    if (process_ != nullptr) ::TerminateProcess(static_cast<HANDLE>(process_), 128 + signal);
}

RunResult TrawlerProcess::wait() {
    // Taking the handle out first makes a later kill() or the destructor do nothing with a handle
    // that is closed below.
    HANDLE process = static_cast<HANDLE>(std::exchange(process_, nullptr));
    RunResult result;
    // The peak working set is sampled while the process runs as well as at its
    // end: Wine gives an ended process's counters as 0, a running one's from
    // the host's own peak (VmHWM), so the last sample holds nearly all of it.
    SIZE_T peak = 0;
    const auto sample = [&] {
        PROCESS_MEMORY_COUNTERS memory{};
        if (::GetProcessMemoryInfo(process, &memory, sizeof memory)) {
            peak = std::max(peak, memory.PeakWorkingSetSize);
        }
    };
    const ULONGLONG deadline = ::GetTickCount64() + ULONGLONG{timeoutSeconds_} * 1000;
    DWORD waited = WAIT_TIMEOUT;
    // The 10 ms wait is also the sampling interval. The loop ends when the process exits, when the
    // deadline passes or when the wait itself fails; the last two lead to the termination below.
    while ((waited = ::WaitForSingleObject(process, 10)) == WAIT_TIMEOUT &&
           ::GetTickCount64() < deadline) {
        sample();
    }
    if (waited != WAIT_OBJECT_0) {
        ::TerminateProcess(process, 128 + 14);  // as the alarm would
        ::WaitForSingleObject(process, INFINITE);
    }
    sample();
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    result.status = static_cast<int>(code);
    if (peak > 0) result.maxRssKiB = static_cast<long>(peak / 1024);
    ::CloseHandle(process);
    result.out = readFile(outName_);
    result.err = readFile(errName_);
    std::error_code ignored;
    stdfs::remove_all(rssName_, ignored);
    return result;
}

#else
namespace {

// The build tree may lie below a directory that user nobody cannot enter, so
// unprivileged runs use a copy of the binary in the temporary directory.
class UnprivilegedBinary {
  public:
    // mkdtemp makes a directory only its owner can enter, so read and search permission are added
    // for the other user. copy_file carries the permission bits over, so the copies stay
    // executable.
    UnprivilegedBinary() {
        std::string dir = (stdfs::temp_directory_path() / "trawler-bin-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = dir;
        stdfs::permissions(dir_, stdfs::perms::owner_all | stdfs::perms::group_read |
                                     stdfs::perms::group_exec | stdfs::perms::others_read |
                                     stdfs::perms::others_exec);
        path_ = (dir_ / "trawler").string();
        stdfs::copy_file(TRAWLER_BINARY, path_);
        probe_ = (dir_ / "rss_probe").string();
        stdfs::copy_file(RSS_PROBE, probe_);
    }
    ~UnprivilegedBinary() {
        std::error_code ignored;
        stdfs::remove_all(dir_, ignored);
    }
    const std::string& path() const { return path_; }
    const std::string& probe() const { return probe_; }

  private:
    stdfs::path dir_;
    std::string path_;
    std::string probe_;
};

}  // namespace

// Builds one command from the outside in: the caller's prefix, setpriv, the probe, prlimit,
// timeout, the binary, its arguments. Each part runs the rest, so the order matters. Output goes
// to files, not pipes, so a run with much output cannot block while nobody reads.
TrawlerProcess::TrawlerProcess(const std::vector<std::string>& args, const RunOptions& options) {
    // Made once, at the first run of the test process, and removed when that process exits.
    static const UnprivilegedBinary unprivilegedBinary;
    char outName[] = "/tmp/trawler-out-XXXXXX";
    char errName[] = "/tmp/trawler-err-XXXXXX";
    char rssName[] = "/tmp/trawler-rss-XXXXXX";
    // mkstemp fills in the X's of its argument, so the names are copied only after these calls.
    outFd_ = ::mkstemp(outName);
    errFd_ = ::mkstemp(errName);
    rssFd_ = ::mkstemp(rssName);
    outName_ = outName;
    errName_ = errName;
    rssName_ = rssName;

    std::vector<std::string> command = options.prefix;
    if (options.unprivileged) {
        command.insert(command.end(),
                       {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
    }
    // Innermost, so that nothing between it and trawler changes credentials (which
    // would cancel the probe's kill-on-exit) or adds to the measured memory.
    command.push_back(options.unprivileged ? unprivilegedBinary.probe() : RSS_PROBE);
    // Between the probe and trawler only what execs trawler in its own place
    // (prlimit) or waits for it (timeout), so the peak measured is trawler's.
    if (options.addressSpaceLimit != 0) {
        command.insert(command.end(),
                       {"prlimit", "--as=" + std::to_string(options.addressSpaceLimit), "--"});
    }
    if (options.stopAfterSeconds != 0) {
        // --foreground: only trawler is killed, and timeout reaps it, so its
        // peak reaches the probe.
        command.insert(command.end(), {"timeout", "--foreground", "-s", "KILL",
                                       std::to_string(options.stopAfterSeconds)});
    }
    if (!options.binary.empty()) {
        command.push_back(options.binary);
    } else {
        command.push_back(options.unprivileged ? unprivilegedBinary.path() : TRAWLER_BINARY);
    }
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    // argv points into the strings of command, so command must not change from here until the
    // exec.
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);

    // The argument list is complete before the fork, so the child has no need to allocate memory,
    // which may deadlock if another thread held the allocator's lock at the fork.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(outFd_, 1);
        ::dup2(options.stderrFd >= 0 ? options.stderrFd : errFd_, 2);
        ::dup2(rssFd_, 3);
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, 0);
        // Nothing else of the test's reaches the run: it counts the descriptors it finds open.
        ::close_range(4, ~0U, 0);
        // The probe forks trawler without touching 0 to 2, so these stay closed.
        for (const int fd : options.closedDescriptors) ::close(fd);
        // 127 is what a shell returns for a command it cannot run. A failed chdir or exec
        // therefore shows up as that status from wait(), not as an exception.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
        ::alarm(options.timeoutSeconds);  // survives exec: a hung run is killed
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
}

TrawlerProcess::~TrawlerProcess() {
    if (pid_ > 0) {
        // Killed first, so that a test that leaves early does not sit waiting for a run to finish.
        kill(SIGKILL);
        wait();
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
    if (rssFd_ >= 0) ::close(rssFd_);
}

void TrawlerProcess::kill(int signal) {
    // wait() sets pid_ to -1, and kill(-1, ...) would signal every process this user may signal,
    // so the guard matters. The signal goes to the forked process, which runs the first word of
    // the command, not necessarily trawler.
    if (pid_ > 0) ::kill(pid_, signal);
}

RunResult TrawlerProcess::wait() {
    int wstatus = 0;
    // A signal handled by the test process can interrupt waitpid; the child is then still to be
    // reaped, so the call is repeated.
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    ::close(std::exchange(outFd_, -1));
    ::close(std::exchange(errFd_, -1));
    ::close(std::exchange(rssFd_, -1));

    RunResult result;
    // Death by a signal becomes 128 plus its number, as in a shell: SIGINT gives 130, and SIGALRM
    // from the time limit 142. A process that exits with such a status itself looks the same.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = readFile(outName_);
    result.err = readFile(errName_);
    const std::string rss = readFile(rssName_);
    // An empty file means no peak was recorded; -1 says so, where stol would throw on empty text.
    result.maxRssKiB = rss.empty() ? -1 : std::stol(rss);
    ::unlink(outName_.c_str());
    ::unlink(errName_.c_str());
    ::unlink(rssName_.c_str());
    return result;
}

#endif

// The temporary lives until wait() has returned, so its destructor finds the run already reaped.
RunResult runTrawler(const std::vector<std::string>& args, const RunOptions& options) {
    return TrawlerProcess(args, options).wait();
}

std::string coldReadProbe() {
#ifdef COLD_READ_PROBE
    return COLD_READ_PROBE;
#else
    return {};
#endif
}

std::string whyNoColdCache() {
#ifdef _WIN32
    return "needs /proc/sys/vm/drop_caches";
#else
    // NOLINTNEXTLINE(concurrency-mt-unsafe): on the test's thread, before it starts another
    const char* asked = std::getenv("TRAWLER_COLD_TESTS");
    // Only the exact value 1 counts as consent, since the effect reaches beyond the test to the
    // whole machine.
    if (asked == nullptr || std::string_view(asked) != "1") {
        return "empties the whole machine's page cache: set TRAWLER_COLD_TESTS=1 to run it";
    }
    if (::geteuid() != 0) return "needs root to empty the kernel's caches";
    // Being root is not enough: in a container /proc/sys is often mounted read-only.
    if (::access("/proc/sys/vm/drop_caches", W_OK) != 0) {
        return "/proc/sys/vm/drop_caches cannot be written here";
    }
    return {};
#endif
}

void dropCaches() {
    // Only for a test that checked whyNoColdCache() first: never by accident.
    if (const std::string why = whyNoColdCache(); !why.empty()) throw std::logic_error(why);
#ifndef _WIN32
    ::sync();
    // Writing 3 drops the page cache together with cached directory entries and inodes. Dirty
    // pages cannot be dropped, hence the sync first. The temporary stream closes at the end of
    // this statement, so the write is made before the function returns.
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
#endif
}

std::string whyNoPrivilegeDrop() {
#ifdef _WIN32
    return "needs POSIX users: setpriv runs the binary as user nobody";
#else
    if (::geteuid() != 0) return "needs root: setpriv runs the binary as user nobody";
    return "";
#endif
}

std::string whyNoMountNamespace() {
#ifdef _WIN32
    return "needs unshare and mount";
#else
    // The answer is worked out once per process and reused, as the trial starts a shell and mounts
    // a file system.
    static const std::string why = [] {
        if (::geteuid() != 0) return std::string("needs root: unshare --mount and mount");
        // Tried once: a container may refuse namespaces or mounts even to root.
        const TempTree tree;
        // The mount exists only in the new namespace and goes away with the command, so the
        // temporary tree can be removed afterwards.
        const std::string probe = "unshare --mount --propagation private mount -t tmpfs none '" +
                                  tree.root() + "' >/dev/null 2>&1";
        // NOLINTNEXTLINE(concurrency-mt-unsafe): once, before the test starts a thread
        if (std::system(probe.c_str()) != 0) {
            return std::string("unshare --mount or mount -t tmpfs is unavailable here");
        }
        return std::string();
    }();
    return why;
#endif
}

// With "\n" as the line end, "a\nb\n" gives a and b. "a\nb" gives only a and fails the
// expectation, as at stops at 2 of 3 bytes. Empty text gives no lines and passes.
std::vector<std::string> splitLines(const std::string& text) {
    const std::string end = kLineEnd;
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t next; (next = text.find(end, at)) != std::string::npos;
         at = next + end.size()) {
        lines.push_back(text.substr(at, next - at));
    }
    EXPECT_EQ(at, text.size()) << "the text ends inside a line";
    return lines;
}

// Keeps the order given, so a caller comparing whole text must pass the paths in the order the run
// writes them. No paths gives the line "Found: 0" alone.
std::string expectedResults(const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& p : paths) text += p + kLineEnd;
    return text + "Found: " + std::to_string(paths.size()) + kLineEnd;
}

}  // namespace trawler
