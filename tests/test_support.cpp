#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace stdfs = std::filesystem;

TempTree::TempTree() {
    std::string pattern = (stdfs::temp_directory_path() / "trawler-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = stdfs::canonical(pattern).string();
}

TempTree::~TempTree() {
    // Give back any permission a test took away, so everything can be removed.
    std::error_code ignored;
    for (auto it = stdfs::recursive_directory_iterator(root_, ignored);
         it != stdfs::recursive_directory_iterator(); it.increment(ignored)) {
        if (!it->is_symlink()) ::chmod(it->path().c_str(), 0755);
    }
    stdfs::remove_all(root_, ignored);
}

std::string TempTree::path(std::string_view rel) const {
    return rel.empty() ? root_ : root_ + "/" + std::string(rel);
}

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

std::string TempTree::link(std::string_view target, std::string_view rel) {
    std::string p = path(rel);
    stdfs::create_directories(stdfs::path(p).parent_path());
    stdfs::create_symlink(std::string(target), p);
    return p;
}

std::string TempTree::fifo(std::string_view rel) {
    std::string p = path(rel);
    stdfs::create_directories(stdfs::path(p).parent_path());
    if (::mkfifo(p.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
    return p;
}

void TempTree::chmod(std::string_view rel, unsigned mode) {
    if (::chmod(path(rel).c_str(), mode) != 0) throw std::runtime_error("chmod failed");
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const std::string& path, std::string_view contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

namespace {

// The build tree may lie below a directory that user nobody cannot enter, so
// unprivileged runs use a copy of the binary in the temporary directory.
class UnprivilegedBinary {
  public:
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

TrawlerProcess::TrawlerProcess(const std::vector<std::string>& args, const RunOptions& options) {
    static const UnprivilegedBinary unprivilegedBinary;
    char outName[] = "/tmp/trawler-out-XXXXXX";
    char errName[] = "/tmp/trawler-err-XXXXXX";
    char rssName[] = "/tmp/trawler-rss-XXXXXX";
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
    command.push_back(options.unprivileged ? unprivilegedBinary.path() : TRAWLER_BINARY);
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(outFd_, 1);
        ::dup2(errFd_, 2);
        ::dup2(rssFd_, 3);
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, 0);
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
        ::alarm(options.timeoutSeconds);  // survives exec: a hung run is killed
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
}

TrawlerProcess::~TrawlerProcess() {
    if (pid_ > 0) {
        kill(SIGKILL);
        wait();
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
    if (rssFd_ >= 0) ::close(rssFd_);
}

void TrawlerProcess::kill(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
}

RunResult TrawlerProcess::wait() {
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    ::close(std::exchange(outFd_, -1));
    ::close(std::exchange(errFd_, -1));
    ::close(std::exchange(rssFd_, -1));

    RunResult result;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = readFile(outName_);
    result.err = readFile(errName_);
    const std::string rss = readFile(rssName_);
    result.maxRssKiB = rss.empty() ? -1 : std::stol(rss);
    ::unlink(outName_.c_str());
    ::unlink(errName_.c_str());
    ::unlink(rssName_.c_str());
    return result;
}

RunResult runTrawler(const std::vector<std::string>& args, const RunOptions& options) {
    return TrawlerProcess(args, options).wait();
}

std::string whyNoPrivilegeDrop() {
    if (::geteuid() != 0) return "needs root: setpriv runs the binary as user nobody";
    return "";
}

std::string whyNoMountNamespace() {
    static const std::string why = [] {
        if (::geteuid() != 0) return std::string("needs root: unshare --mount and mount");
        // Tried once: a container may refuse namespaces or mounts even to root.
        const TempTree tree;
        const std::string probe = "unshare --mount --propagation private mount -t tmpfs none '" +
                                  tree.root() + "' >/dev/null 2>&1";
        if (std::system(probe.c_str()) != 0) {
            return std::string("unshare --mount or mount -t tmpfs is unavailable here");
        }
        return std::string();
    }();
    return why;
}

std::string expectedResults(const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& p : paths) text += p + "\n";
    return text + "Found: " + std::to_string(paths.size()) + "\n";
}
