// The machine's floor for a search: what the bare system calls cost, with no matching and no
// output, so bench/compare can show how far each tool's time is from the limit.
//
//   floor read [-j N] LIST   open + read + close every file named in LIST (one path a line)
//   floor list [-j N] ROOT   getdents64 every directory under ROOT, nothing read
//   floor walk [-j N] ROOT   list as above and read every regular file met (walk and read fused)
//   floor stat [-j N] ROOT   list as walk does, and one status query (fstatat at its directory's
//                            handle) for every regular file met instead of reading it: what an
//                            index that may skip every file at least costs
//
// Prints one line: "<mode> threads=N dirs=D files=F bytes=B seconds=S". The seconds leave out
// loading LIST; bench/compare times the program from outside, in the same hyperfine runs as the
// tools, and reads them only for the notes. --shared-fds keeps one descriptor table for all
// threads, as a threaded search tool has (see ownDescriptorTable).
//
// list and walk take the routes trawler takes: a symbolic link is followed, to a file (read as
// a file) or to a directory (entered, unless it is one of the directories the route came
// through: a loop), so a file reached by two routes is read twice and the files counted are
// the lines trawler would list for a pattern found everywhere. The least work that gives those
// routes: one status query per link (none per directory: a directory's identity is its entry's
// inode on its parent's device, and a link's target's from the query). Files are read in
// 64 KiB chunks; a short read ends the file, as it does on the local file systems measured here.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kReadChunk = std::size_t{64} << 10;
constexpr std::size_t kListBuffer = std::size_t{1} << 20;
// Files of one directory are handed out in pieces, so reading overlaps a long listing.
constexpr std::size_t kFilesPerTask = 1024;

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// Each thread counts on its own and adds its tally once at the end: shared counters bumped per
// file would cost more than the files themselves.
struct Tally {
    unsigned long long dirs = 0;
    unsigned long long files = 0;
    unsigned long long bytes = 0;
};

struct Counts {
    std::mutex mutex;
    Tally total;

    void add(const Tally& t) {
        std::lock_guard lock(mutex);
        total.dirs += t.dirs;
        total.files += t.files;
        total.bytes += t.bytes;
    }
};

// Reads a file to its end; returns the bytes read, or -1 when it cannot be opened.
long long readFile(int dirfd, const char* name, std::vector<char>& buf) {
    Fd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return -1;
    long long total = 0;
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n <= 0) break;
        total += n;
        if (static_cast<std::size_t>(n) < buf.size()) break;
    }
    return total;
}

// Threads of one process share one descriptor table, whose lock every open and close takes:
// at 15 threads doing nothing else, perf shows most of the time spinning on it. Unless asked
// to share it, each floor thread takes its own copy, so the floor is the file system's
// limit; directories are therefore named by path between threads, never by descriptor.
void ownDescriptorTable(bool shared) {
    if (!shared && ::unshare(CLONE_FILES) != 0) {
        // On a worker thread: a reason no other thread can overwrite, and an
        // exit that runs no destructors under the other threads' feet.
        std::fprintf(stderr, "floor: unshare: %s\n",
                     std::generic_category().message(errno).c_str());
        std::_Exit(2);
    }
}

void runRead(const std::vector<std::string>& paths, unsigned threads, bool sharedFds,
             Counts& counts) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        ownDescriptorTable(sharedFds);
        std::vector<char> buf(kReadChunk);
        constexpr std::size_t kBatch = 64;
        Tally tally;
        for (;;) {
            std::size_t begin = next.fetch_add(kBatch, std::memory_order_relaxed);
            if (begin >= paths.size()) break;
            std::size_t end = std::min(begin + kBatch, paths.size());
            for (std::size_t i = begin; i < end; ++i) {
                long long n = readFile(AT_FDCWD, paths[i].c_str(), buf);
                if (n < 0) continue;
                ++tally.files;
                tally.bytes += static_cast<unsigned long long>(n);
            }
        }
        counts.add(tally);
    };
    std::vector<std::jthread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back(work);
}

// A directory on the route to the one listed, innermost first: what a link is checked
// against before it is entered.
struct Ancestor {
    dev_t device;
    ino_t inode;
    std::shared_ptr<const Ancestor> up;
};

bool onRoute(const Ancestor* a, dev_t device, ino_t inode) {
    for (; a != nullptr; a = a->up.get()) {
        if (a->device == device && a->inode == inode) return true;
    }
    return false;
}

// A directory to list, or a piece of a listed directory's files to read.
struct Task {
    std::string path;
    std::vector<std::string> files;
    bool listing = true;
    std::shared_ptr<const Ancestor> route;  // listing: the directory itself, then its ancestors
};

class TreeWalk {
  public:
    enum class PerFile { nothing, read, status };
    TreeWalk(PerFile perFile, bool sharedFds, Counts& counts)
        : perFile_(perFile), sharedFds_(sharedFds), counts_(counts) {}

    void run(const std::string& root, unsigned threads) {
        struct stat st;
        if (::stat(root.c_str(), &st) != 0) return;
        push(Task{root,
                  {},
                  true,
                  std::make_shared<const Ancestor>(Ancestor{st.st_dev, st.st_ino, nullptr})});
        std::vector<std::jthread> pool;
        for (unsigned i = 0; i < threads; ++i) pool.emplace_back([this] { work(); });
    }

  private:
    void push(Task task) {
        {
            std::lock_guard lock(mutex_);
            ++pending_;
            queue_.push_back(std::move(task));
        }
        ready_.notify_one();
    }

    void work() {
        ownDescriptorTable(sharedFds_);
        std::vector<char> dents(kListBuffer);
        for (;;) {
            Task task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !queue_.empty() || pending_ == 0; });
                if (queue_.empty()) break;
                task = std::move(queue_.back());
                queue_.pop_back();
            }
            if (task.listing) {
                list(task, dents);
            } else {
                Fd dir(::open(task.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (dir.get() >= 0) readAll(dir.get(), task.files);
            }
            bool done;
            {
                std::lock_guard lock(mutex_);
                done = --pending_ == 0;
            }
            if (done) ready_.notify_all();
        }
        counts_.add(tally_);
    }

    void list(const Task& task, std::vector<char>& dents) {
        // Opened through any links on the path: a linked directory is named by the link.
        Fd dir(::open(task.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) return;
        ++tally_.dirs;
        const dev_t device = task.route->device;
        std::vector<std::string> files;
        for (;;) {
            long n = ::syscall(SYS_getdents64, dir.get(), dents.data(), dents.size());
            if (n <= 0) break;
            for (long off = 0; off < n;) {
                auto* d = reinterpret_cast<const dirent64*>(dents.data() + off);
                off += d->d_reclen;
                const char* name = d->d_name;
                if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) {
                    continue;
                }
                unsigned char type = d->d_type;
                dev_t childDevice = device;
                ino_t childInode = d->d_ino;
                if (type == DT_LNK || type == DT_UNKNOWN) {
                    // What the link leads to; a dangling one is passed over.
                    struct stat st;
                    if (::fstatat(dir.get(), name, &st, 0) != 0) continue;
                    if (S_ISDIR(st.st_mode)) {
                        if (type == DT_LNK && onRoute(task.route.get(), st.st_dev, st.st_ino)) {
                            continue;
                        }
                        type = DT_DIR;
                        childDevice = st.st_dev;
                        childInode = st.st_ino;
                    } else {
                        type = S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
                    }
                }
                if (type == DT_DIR) {
                    push(Task{task.path + "/" + name,
                              {},
                              true,
                              std::make_shared<const Ancestor>(
                                  Ancestor{childDevice, childInode, task.route})});
                } else if (type == DT_REG) {
                    ++tally_.files;
                    if (perFile_ == PerFile::nothing) continue;
                    files.emplace_back(name);
                    if (files.size() == kFilesPerTask) {
                        push(Task{task.path, std::move(files), false, nullptr});
                        files.clear();
                    }
                }
            }
        }
        // The rest is read here: a small directory costs no trip through the queue.
        readAll(dir.get(), files);
    }

    void readAll(int dirfd, const std::vector<std::string>& files) {
        if (perFile_ == PerFile::status) {
            for (const auto& name : files) {
                struct stat st;
                if (::fstatat(dirfd, name.c_str(), &st, 0) != 0) continue;
                tally_.bytes += static_cast<unsigned long long>(st.st_size);
            }
            return;
        }
        for (const auto& name : files) {
            long long n = readFile(dirfd, name.c_str(), buf_);
            if (n < 0) continue;
            tally_.bytes += static_cast<unsigned long long>(n);
        }
    }

    PerFile perFile_;
    bool sharedFds_;
    Counts& counts_;
    static thread_local std::vector<char> buf_;
    static thread_local Tally tally_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Task> queue_;
    std::size_t pending_ = 0;
};

thread_local std::vector<char> TreeWalk::buf_(kReadChunk);
thread_local Tally TreeWalk::tally_;

int usage() {
    std::fprintf(stderr, "usage: floor read|list|walk|stat [-j N] [--shared-fds] LIST|ROOT\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    std::string mode = argv[1];
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    bool sharedFds = false;
    int i = 2;
    for (; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-j") == 0 && i + 2 < argc) {
            threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
            if (threads == 0) return usage();
        } else if (std::strcmp(argv[i], "--shared-fds") == 0) {
            sharedFds = true;
        } else {
            return usage();
        }
    }
    if (i + 1 != argc) return usage();
    std::string arg = argv[i];

    Counts counts;
    std::vector<std::string> paths;
    if (mode == "read") {
        std::ifstream in(arg);
        if (!in) {
            std::fprintf(stderr, "floor: %s: %s\n", arg.c_str(),
                         std::generic_category().message(errno).c_str());
            return 2;
        }
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) paths.push_back(std::move(line));
        }
    } else if (mode != "list" && mode != "walk" && mode != "stat") {
        return usage();
    }

    auto start = std::chrono::steady_clock::now();
    if (mode == "read") {
        runRead(paths, threads, sharedFds, counts);
    } else {
        const TreeWalk::PerFile perFile = mode == "walk"   ? TreeWalk::PerFile::read
                                          : mode == "stat" ? TreeWalk::PerFile::status
                                                           : TreeWalk::PerFile::nothing;
        TreeWalk walk(perFile, sharedFds, counts);
        walk.run(arg, threads);
    }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%s threads=%u dirs=%llu files=%llu bytes=%llu seconds=%.4f\n", mode.c_str(),
                threads, counts.total.dirs, counts.total.files, counts.total.bytes,
                elapsed.count());
    return 0;
}
