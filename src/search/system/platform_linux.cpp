#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <malloc.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "search/system/path_rules.h"
#include "search/system/platform.h"

namespace trawler {

namespace {
std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

// The calls made for every file, made directly: libc's own are cancellation
// points, each marking the thread cancellable and back with two atomic
// exchanges, and nothing here is ever cancelled. Under ThreadSanitizer libc's,
// which it follows descriptors through: it would take one descriptor number
// closed here and opened again in another thread's table for a race.
#if defined(__SANITIZE_THREAD__)
constexpr bool kDirectCalls = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kDirectCalls = false;
#else
constexpr bool kDirectCalls = true;
#endif
#else
constexpr bool kDirectCalls = true;
#endif

int closeDescriptor(int fd) {
    if constexpr (kDirectCalls) return static_cast<int>(::syscall(SYS_close, fd));
    return ::close(fd);
}
ssize_t readDescriptorAt(int fd, char* buffer, std::size_t length, std::uint64_t offset) {
    // Where the offset takes two arguments, libc knows how to pass it.
    if constexpr (kDirectCalls && sizeof(long) == 8) {
        return ::syscall(SYS_pread64, fd, buffer, length, static_cast<off_t>(offset));
    }
    return ::pread(fd, buffer, length, static_cast<off_t>(offset));
}

int retriedOpenAt(int dir, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(dir, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Whether an open may pass through symbolic links on its way.
enum class Links : std::uint8_t { Follow, Refuse };

// Like retriedOpenAt; with Links::Refuse a link anywhere in name fails with
// ELOOP. Kernels without openat2 refuse only a link at the end.
int retriedOpenAt(int dir, const char* name, int flags, Links links) {
    if (links == Links::Follow) return retriedOpenAt(dir, name, flags);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    // Some sandboxes refuse the call it does not know with EPERM; a genuine
    // EPERM or EINVAL comes back from the plain open as well.
    if (fd >= 0 || (errno != ENOSYS && errno != E2BIG && errno != EPERM && errno != EINVAL)) {
        return static_cast<int>(fd);
    }
    return retriedOpenAt(dir, name, flags | O_NOFOLLOW);
}

// A descriptor that closes itself, keeping errno as it was.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
        }
    }
};

// Opens path relative to dir (AT_FDCWD: the working directory). A path too
// long for the system to take whole, as in trees deeper than PATH_MAX, is
// opened a piece at a time, each piece relative to the directory before it.
int openLong(int dir, const std::string& path, int flags, Links links = Links::Follow) {
    if (path.size() < PATH_MAX) return retriedOpenAt(dir, path.c_str(), flags, links);
    Descriptor at;
    std::size_t start = 0;
    while (path.size() - start >= PATH_MAX) {
        const std::size_t cut = path.rfind('/', start + PATH_MAX - 2);
        if (cut == std::string::npos || cut < start) {
            errno = ENAMETOOLONG;  // one name longer than the system allows
            return -1;
        }
        const std::string piece = cut == 0 ? "/" : path.substr(start, cut - start);
        const int next =
            retriedOpenAt(at.fd >= 0 ? at.fd : dir, piece.empty() ? "." : piece.c_str(),
                          O_PATH | O_DIRECTORY | O_CLOEXEC, links);
        if (next < 0) return -1;
        Descriptor previous{std::exchange(at.fd, next)};
        start = cut + 1;
    }
    return retriedOpenAt(at.fd >= 0 ? at.fd : dir, path.c_str() + start, flags, links);
}

// stat or lstat of a path of any length.
int statLong(const std::string& path, bool follow, struct stat& st) {
    const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    if (path.size() < PATH_MAX) return ::fstatat(AT_FDCWD, path.c_str(), &st, flags);
    const std::size_t slash = path.rfind('/');
    Descriptor parent{openLong(AT_FDCWD, path.substr(0, slash), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (parent.fd < 0) return -1;
    return ::fstatat(parent.fd, path.c_str() + slash + 1, &st, flags);
}
}  // namespace

std::error_code identify(const std::string& path, FileIdentity& identity) {
    struct stat st;
    if (statLong(path, true, st) != 0) return lastError();
    identity.device = static_cast<std::uint64_t>(st.st_dev);
    identity.inode = static_cast<std::uint64_t>(st.st_ino);
    return {};
}

std::error_code fileSystemId(const std::string& path, std::uint64_t& id) {
    struct statfs fs;
    if (path.size() < PATH_MAX) {
        if (::statfs(path.c_str(), &fs) != 0) return lastError();
    } else {
        const Descriptor at{openLong(AT_FDCWD, path, O_PATH | O_CLOEXEC)};
        if (at.fd < 0 || ::fstatfs(at.fd, &fs) != 0) return lastError();
    }
    const auto high = static_cast<std::uint32_t>(fs.f_fsid.__val[0]);
    const auto low = static_cast<std::uint32_t>(fs.f_fsid.__val[1]);
    id = std::uint64_t{high} << 32 | low;
    return {};
}

namespace {
FileType typeOf(mode_t mode) {
    if (S_ISREG(mode)) return FileType::Regular;
    if (S_ISDIR(mode)) return FileType::Directory;
    if (S_ISLNK(mode)) return FileType::Symlink;
    return FileType::Other;
}

FileIdentity identityOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}
}  // namespace

std::error_code fileType(const std::string& path, bool follow, FileType& type,
                         FileIdentity& identity) {
    struct stat st;
    if (statLong(path, follow, st) != 0) return lastError();
    type = typeOf(st.st_mode);
    identity = identityOf(st);
    return {};
}

bool makeStandardDescriptorsSafe() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number: fd itself, since those below it are open by now.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) return false;
        if (opened != fd) {
            const bool moved = ::dup2(opened, fd) == fd;
            ::close(opened);
            if (!moved) return false;
        }
    }
    return true;
}

bool namesIgnoreCase() { return false; }

unsigned availableProcessors() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

std::size_t openFileLimit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t freeDescriptors() {
    const std::size_t limit = openFileLimit();
    // /proc/self/fd names every open descriptor, this listing's own among them.
    Descriptor dir{::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) {
        if (errno == EMFILE || errno == ENFILE) return 0;
        return limit > 3 ? limit - 3 : 0;  // no /proc: the standard three at least
    }
    std::size_t open = 0;
    alignas(struct dirent64) char buffer[4096];
    for (;;) {
        const ssize_t got = ::getdents64(dir.fd, buffer, sizeof buffer);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += d->d_reclen;
            char* end = nullptr;
            const unsigned long fd = std::strtoul(d->d_name, &end, 10);
            if (end == d->d_name || *end != 0 || fd == static_cast<unsigned long>(dir.fd)) continue;
            if (fd < limit) ++open;
        }
    }
    return limit - std::min(limit, open);
}

#if defined(__SANITIZE_THREAD__)
#define TRAWLER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TRAWLER_THREAD_SANITIZER 1
#endif
#endif

bool descriptorTablesPerThread() {
#ifdef TRAWLER_THREAD_SANITIZER
    return false;  // detachDescriptorTable leaves the table shared there
#else
    return true;
#endif
}

std::uint64_t addressSpaceLimit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

void fitAllocatorToAddressSpace() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    // An arena per 512 MiB of the limit: what is reserved stays a small part of it.
    const rlim_t arenas = limit.rlim_cur / (rlim_t{512} << 20);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): at start-up, before any thread
    (void)::mallopt(M_ARENA_MAX,
                    static_cast<int>(std::min<rlim_t>(std::max<rlim_t>(arenas, 1), 64)));
}

void detachDescriptorTable() {
#ifndef TRAWLER_THREAD_SANITIZER
    // Best effort: without it the search is as correct, only slower.
    (void)::unshare(CLONE_FILES);
#endif
    // ThreadSanitizer knows one table per process and would take the same
    // number in two tables for one descriptor shared between threads.
}

std::error_code identify(std::FILE* stream, FileIdentity& identity) {
    struct stat st;
    if (::fstat(::fileno(stream), &st) != 0) return lastError();
    identity = identityOf(st);
    return {};
}

bool isRegularFile(std::FILE* stream) {
    struct stat st;
    return ::fstat(::fileno(stream), &st) == 0 && S_ISREG(st.st_mode);
}

bool sameTerminal(std::FILE* one, std::FILE* other) {
    const int a = ::fileno(one);
    const int b = ::fileno(other);
    if (::isatty(a) != 1 || ::isatty(b) != 1) return false;
    struct stat first;
    struct stat second;
    if (::fstat(a, &first) != 0 || ::fstat(b, &second) != 0) return false;
    // /dev/tty is the process's own terminal, whichever that is.
    auto controlling = [](const struct stat& st) {
        return major(st.st_rdev) == 5 && minor(st.st_rdev) == 0;
    };
    return first.st_rdev == second.st_rdev || controlling(first) || controlling(second);
}

namespace {
// A directory read with getdents64 into a buffer of its own: opendir would
// ask for the directory's status once more only to size its buffer.
struct Listing {
    static constexpr std::size_t kBuffer = std::size_t{32} << 10;
    int fd = -1;
    // Not zeroed: getdents64 fills what is read.
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
    std::size_t size = 0;  // bytes the last call gave
    std::size_t at = 0;    // the next entry's place in them
    // The directory's own place of the entry after the last one given, and
    // its identity, while suspended.
    off_t resumeAt = 0;
    FileIdentity identity;
};

int listingFd(void* handle) { return static_cast<Listing*>(handle)->fd; }
}  // namespace

DirectoryReader::~DirectoryReader() {
    if (handle_ != nullptr) {
        auto* listing = static_cast<Listing*>(handle_);
        if (listing->fd >= 0) ::close(listing->fd);
        delete listing;
    }
}

namespace {
constexpr int kListingFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
}  // namespace

std::error_code DirectoryReader::open(const std::string& path) {
    auto listing = std::make_unique<Listing>();
    listing->fd = openLong(AT_FDCWD, path, kListingFlags, Links::Refuse);
    if (listing->fd < 0) return lastError();
    handle_ = listing.release();
    return {};
}

std::error_code DirectoryReader::openIn(const DirectoryHandle& dir, const std::string& relative) {
    auto listing = std::make_unique<Listing>();
    listing->fd = openLong(dir.handle_, relative, kListingFlags, Links::Refuse);
    if (listing->fd < 0) return lastError();
    handle_ = listing.release();
    return {};
}

std::error_code DirectoryReader::openIn(const DirectoryHandle& dir, const std::string& relative,
                                        bool& withinMount) {
    withinMount = false;
    if (relative.size() < PATH_MAX) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(kListingFlags);
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
        long fd;
        do {
            fd = ::syscall(SYS_openat2, dir.handle_, relative.c_str(), &how, sizeof how);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            auto listing = std::make_unique<Listing>();
            listing->fd = static_cast<int>(fd);
            handle_ = listing.release();
            withinMount = true;
            return {};
        }
    }
    // A mount point on the way (EXDEV), or anything else: opened as always,
    // which also gives any failure as it would.
    return openIn(dir, relative);
}

void DirectoryReader::keepOpen(DirectoryHandle& handle) {
    handle.close();
    // Read to its end or not, the descriptor still names the directory.
    handle.handle_ = std::exchange(static_cast<Listing*>(handle_)->fd, -1);
}

std::error_code DirectoryReader::identity(FileIdentity& identity) const {
    struct stat st;
    if (::fstat(listingFd(handle_), &st) != 0) return lastError();
    identity = identityOf(st);
    return {};
}

bool DirectoryReader::listsOwnInodes() const {
    struct statfs fs;
    if (::fstatfs(listingFd(handle_), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

bool DirectoryReader::shortReadEndsFile() const {
    struct statfs fs;
    if (::fstatfs(listingFd(handle_), &fs) != 0) return false;
    // Local block and memory file systems, whose reads of a regular file stop
    // short only at its end. Anything else, however common, reads until 0.
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

std::error_code DirectoryReader::entryType(const std::string& name, bool follow, FileType& type,
                                           FileIdentity& identity) const {
    struct stat st;
    if (::fstatat(listingFd(handle_), name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return lastError();
    type = typeOf(st.st_mode);
    identity = identityOf(st);
    return {};
}

// As the system resolves a path, a name at a time from the directory held
// open: a link's target takes the link's place among the names still to go.
// Each name is asked by a short path from the directory (or from the root,
// after an absolute target), so no descriptor is spent, where few may be left;
// only a path grown long is opened to start afresh from there.
std::error_code DirectoryReader::resolve(const std::string& path, const std::string& name,
                                         std::string& canonical, FileType& type,
                                         FileIdentity& identity) const {
    constexpr int kMaxLinks = 40;  // as the system allows on one lookup
    Descriptor own;                // where a long path was cut, if it was
    int base = listingFd(handle_);
    std::string relative;   // from base to where the walk stands ("": base itself)
    std::size_t names = 0;  // of relative's trailing names, how many are no ".."
    canonical = path;
    std::vector<std::string> left = {name};  // names still to go, the next one last
    int links = 0;
    bool landed = false;  // on a name that is no link, last of all
    auto below = [&relative](const std::string& next) {
        if (relative.empty()) return next;
        return relative == "/" ? "/" + next : relative + "/" + next;
    };
    while (!left.empty()) {
        const std::string next = std::move(left.back());
        left.pop_back();
        landed = false;
        if (next.empty() || next == ".") continue;
        if (next == "..") {
            // Lexically: every name walked so far is a directory and no link.
            if (names > 0) {
                const std::size_t slash = relative.rfind('/');
                relative.erase(slash == std::string::npos ? 0 : slash == 0 ? 1 : slash);
                --names;
            } else if (relative != "/") {
                relative = below("..");
            }
            const std::size_t slash = canonical.rfind('/');
            canonical.erase(slash == 0 ? 1 : slash);
            continue;
        }
        const std::string at = below(next);
        struct stat st;
        if (::fstatat(base, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return std::error_code(ELOOP, std::generic_category());
            std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX),
                               '\0');
            for (;;) {
                const ssize_t got = ::readlinkat(base, at.c_str(), target.data(), target.size());
                if (got < 0) return lastError();
                if (static_cast<std::size_t>(got) < target.size()) {
                    target.resize(static_cast<std::size_t>(got));
                    break;
                }
                target.resize(target.size() * 2);  // grown since asked
            }
            if (target.empty()) return std::error_code(ENOENT, std::generic_category());
            if (target[0] == '/') {
                if (own.fd >= 0) ::close(std::exchange(own.fd, -1));
                base = AT_FDCWD;
                relative.assign(1, '/');
                names = 0;
                canonical.assign(1, '/');
            }
            // Its names go first, so they are pushed last, the first of them last of all.
            for (std::size_t end = target.size(); end != std::string::npos;) {
                const std::size_t slash = end == 0 ? std::string::npos : target.rfind('/', end - 1);
                const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
                left.push_back(target.substr(begin, end - begin));
                end = slash;
            }
            continue;
        }
        if (!left.empty() && !S_ISDIR(st.st_mode))
            return std::error_code(ENOTDIR, std::generic_category());
        relative = at;
        ++names;
        if (relative.size() > PATH_MAX / 2) {
            const int fd = ::openat(base, relative.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return lastError();
            if (own.fd >= 0) ::close(own.fd);
            own.fd = fd;
            base = fd;
            relative.clear();
            names = 0;
        }
        if (canonical.back() != '/') canonical.push_back('/');
        canonical += next;
        if (left.empty()) {
            type = typeOf(st.st_mode);
            identity = identityOf(st);
            landed = true;
        }
    }
    if (!landed) {  // ended on "." or "..": on the directory reached
        struct stat st;
        if (::fstatat(base, relative.empty() ? "." : relative.c_str(), &st, 0) != 0)
            return lastError();
        type = typeOf(st.st_mode);
        identity = identityOf(st);
    }
    return {};
}

bool DirectoryReader::next(Entry& entry, std::error_code& error) {
    Listing& listing = *static_cast<Listing*>(handle_);
    for (;;) {
        if (listing.at == listing.size) {
            ssize_t got;
            do {
                got = ::getdents64(listing.fd, listing.buffer.get(), Listing::kBuffer);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) {
                if (got < 0) error = lastError();
                listing.at = listing.size = 0;
                return false;
            }
            listing.size = static_cast<std::size_t>(got);
            listing.at = 0;
        }
        const auto* d = reinterpret_cast<const struct dirent64*>(listing.buffer.get() + listing.at);
        listing.at += d->d_reclen;
        listing.resumeAt = d->d_off;
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        entry.name.assign(name);
        entry.inode = static_cast<std::uint64_t>(d->d_ino);
        entry.hasInode = true;
        switch (d->d_type) {
            case DT_REG:
                entry.type = FileType::Regular;
                break;
            case DT_DIR:
                entry.type = FileType::Directory;
                break;
            case DT_LNK:
                entry.type = FileType::Symlink;
                break;
            case DT_UNKNOWN:
                entry.type = FileType::Unknown;
                break;
            default:
                entry.type = FileType::Other;
                break;
        }
        return true;
    }
}

void DirectoryReader::suspend() {
    Listing& listing = *static_cast<Listing*>(handle_);
    if (listing.fd < 0) return;
    struct stat st;
    if (::fstat(listing.fd, &st) == 0) listing.identity = identityOf(st);
    ::close(std::exchange(listing.fd, -1));
    // Entries read ahead past the place are read again after resume.
    listing.at = listing.size = 0;
}

std::error_code DirectoryReader::resume(const std::string& path) {
    Listing& listing = *static_cast<Listing*>(handle_);
    if (listing.fd >= 0) return {};
    Descriptor fd{openLong(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK)};
    if (fd.fd < 0) return lastError();
    struct stat st;
    if (::fstat(fd.fd, &st) != 0) return lastError();
    if (!(identityOf(st) == listing.identity))
        return std::error_code(ESTALE, std::generic_category());
    // The places a listing gives stay valid for a new descriptor on the same
    // directory: what file servers rely on to list a directory in pieces.
    if (::lseek(fd.fd, listing.resumeAt, SEEK_SET) < 0) return lastError();
    listing.fd = std::exchange(fd.fd, -1);
    return {};
}

InputFile::~InputFile() { close(); }

std::error_code InputFile::open(const std::string& path, Mode mode) {
    close();
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    if (mode == Mode::NonBlocking) flags |= O_NONBLOCK;
    handle_ = openLong(AT_FDCWD, path, flags);
    if (handle_ < 0) return lastError();
    return {};
}

DirectoryHandle::~DirectoryHandle() { close(); }

std::error_code DirectoryHandle::open(const std::string& path) {
    close();
    handle_ = openLong(AT_FDCWD, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (handle_ < 0) return lastError();
    return {};
}

std::error_code DirectoryHandle::openIn(const DirectoryHandle& at, const std::string& relative) {
    const int fd = openLong(at.handle_, relative, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return lastError();
    close();
    handle_ = fd;
    return {};
}

void DirectoryHandle::close() {
    if (handle_ >= 0) closeDescriptor(std::exchange(handle_, -1));
}

bool DirectoryHandle::isOpen() const { return handle_ >= 0; }

std::error_code InputFile::openIn(const DirectoryHandle& dir, const char* name, Mode mode) {
    close();
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    if (mode == Mode::NonBlocking) flags |= O_NONBLOCK;
    handle_ = retriedOpenAt(dir.handle_, name, flags);
    if (handle_ < 0) return lastError();
    return {};
}

std::error_code InputFile::openInIfCached(const DirectoryHandle& dir, const char* name, Mode mode,
                                          bool& supported) {
    close();
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    if (mode == Mode::NonBlocking) how.flags |= O_NONBLOCK;
    // Fails with EAGAIN unless every step of the lookup is in the kernel's
    // caches; kernels before 5.12 reject the flag, and before 5.6 the call.
    how.resolve = RESOLVE_CACHED;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, dir.handle_, name, &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        handle_ = static_cast<int>(fd);
        return {};
    }
    if (errno == EAGAIN) return std::make_error_code(std::errc::operation_would_block);
    if (errno == ENOSYS || errno == EINVAL || errno == E2BIG || errno == EPERM) supported = false;
    // Any other failure is given as a plain open gives it.
    return openIn(dir, name, mode);
}

// Each worker has a descriptor table of its own, so another thread's
// descriptor is reached through the holder's entry in /proc: a link to the
// open file itself, which leads to it even once it is renamed or deleted.
std::error_code InputFile::reference(OpenFileReference& reference) const {
    struct stat st;
    if (::fstat(handle_, &st) != 0) return lastError();
    reference.holder = static_cast<std::uint64_t>(::gettid());
    reference.handle = handle_;
    reference.identity = identityOf(st);
    return {};
}

std::error_code InputFile::reopen(const OpenFileReference& reference) {
    close();
    const std::string link = "/proc/self/task/" + std::to_string(reference.holder) + "/fd/" +
                             std::to_string(reference.handle);
    handle_ = retriedOpenAt(AT_FDCWD, link.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (handle_ < 0) return lastError();
    struct stat st;
    if (::fstat(handle_, &st) != 0) {
        const std::error_code error = lastError();
        close();
        return error;
    }
    // The holder's descriptor number, taken by another file once closed.
    if (!(identityOf(st) == reference.identity)) {
        close();
        return std::error_code(ESTALE, std::generic_category());
    }
    return {};
}

void InputFile::prefetch(std::uint64_t length) const {
    ::posix_fadvise(handle_, 0, static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

void InputFile::close() {
    // Not retried on EINTR: on Linux the descriptor is released either way.
    if (handle_ >= 0) closeDescriptor(std::exchange(handle_, -1));
}

std::error_code InputFile::regularFileSize(bool& regular, std::uint64_t& size) const {
    FileIdentity ignored;
    return describe(regular, size, ignored);
}

std::error_code InputFile::describe(bool& regular, std::uint64_t& size,
                                    FileIdentity& identity) const {
    struct stat st;
    if (::fstat(handle_, &st) != 0) return lastError();
    regular = S_ISREG(st.st_mode);
    size = regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    identity = identityOf(st);
    return {};
}

namespace {
FileStamp stampOf(const struct stat& st) {
    constexpr std::int64_t kNs = 1000000000;
    FileStamp stamp;
    stamp.identity = identityOf(st);
    stamp.regular = S_ISREG(st.st_mode);
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    stamp.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNs + st.st_mtim.tv_nsec;
    stamp.changedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNs + st.st_ctim.tv_nsec;
    return stamp;
}
}  // namespace

std::error_code DirectoryHandle::entryStamp(const char* name, const ReadAccess& access,
                                            FileStamp& stamp, bool& readable) const {
    struct stat st;
    if (::fstatat(handle_, name, &st, 0) != 0) return lastError();
    stamp = stampOf(st);
    readable = access.everyFile ||
               (access.known && st.st_uid == access.user && (st.st_mode & S_IRUSR) != 0);
    return {};
}

ReadAccess readAccess() {
    ReadAccess access;
    access.known = true;
    access.user = ::geteuid();
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return access;
    const auto effective = [&](unsigned cap) {
        return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
    };
    access.everyFile = effective(CAP_DAC_OVERRIDE) || effective(CAP_DAC_READ_SEARCH);
    return access;
}

std::error_code InputFile::stamp(FileStamp& stamp) const {
    struct stat st;
    if (::fstat(handle_, &st) != 0) return lastError();
    stamp = stampOf(st);
    return {};
}

bool stampsSupported() { return true; }

std::string argumentCodePage() { return {}; }

bool textInArgumentCodePage(std::string_view text, std::string& converted) {
    converted = text;
    return true;
}

std::error_code InputFile::lookupStamp(FileStamp& stamp) const { return this->stamp(stamp); }

std::int64_t InputFile::settleMappedWrites(std::uint64_t device, FileSystemMemo& memo) const {
    // One device is one mounted file system, as the walk takes it too; some
    // sum counters of every processor to answer (ext4), so asked once.
    if (!memo.known || memo.device != device) {
        struct statfs fs {};
        const bool asked = ::fstatfs(handle_, &fs) == 0;
        const auto type = static_cast<unsigned long>(fs.f_type);
        memo = {device, asked, asked && (type == TMPFS_MAGIC || type == RAMFS_MAGIC)};
    }
    if (memo.pagesStay) return kUnboundedWindow;
    // Writing a page back write-protects it in every mapping, so the next
    // write to it faults and the file system sets the times.
    if (::sync_file_range(
            handle_, 0, 0,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0)
        return 0;
    return writeBackWindowNs();
}

std::int64_t writeBackWindowNs() {
    auto centisecs = [](const char* path, long fallback) {
        std::ifstream in(path);
        long value = fallback;
        if (!(in >> value) || value < 0) value = fallback;
        return value;
    };
    const long expire = centisecs("/proc/sys/vm/dirty_expire_centisecs", 3000);
    const long period = centisecs("/proc/sys/vm/dirty_writeback_centisecs", 500);
    if (period == 0) return kUnboundedWindow;  // no periodic write-back at all
    return (std::int64_t{expire} + period) * 10000000;
}

std::int64_t wallClockNs() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

namespace {
// Runs a read call until it is not interrupted; got receives the bytes read.
template <typename Read>
std::error_code retried(Read read, std::size_t& got) {
    ssize_t n;
    do {
        n = read();
    } while (n < 0 && errno == EINTR);
    got = n < 0 ? 0 : static_cast<std::size_t>(n);
    return n < 0 ? lastError() : std::error_code();
}
}  // namespace

std::error_code InputFile::read(char* buffer, std::size_t length, std::size_t& got) {
    return retried([&] { return ::read(handle_, buffer, length); }, got);
}

std::error_code InputFile::readAt(char* buffer, std::size_t length, std::uint64_t offset,
                                  std::size_t& got) const {
    return retried([&] { return readDescriptorAt(handle_, buffer, length, offset); }, got);
}

std::error_code truncateFile(std::FILE* stream, std::uint64_t size) {
    if (::ftruncate(::fileno(stream), static_cast<off_t>(size)) != 0) return lastError();
    return {};
}

std::error_code createNewFile(const std::string& path, std::FILE*& stream) {
    stream = std::fopen(path.c_str(), "wbx");
    if (stream == nullptr) return lastError();
    return {};
}

std::error_code createPrivateFile(const std::string& path, std::FILE*& stream) {
    stream = nullptr;
    Descriptor fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (fd.fd < 0) return lastError();
    // Held for as long as it is open, and let go by the system however the
    // writer ends; where the file system keeps no such locks, no one can tell
    // it abandoned, and it is never removed by another run. A cleaner that
    // took the file in the moment before the lock has removed it: the name is
    // then no longer this file's.
    (void)::flock(fd.fd, LOCK_EX);
    struct stat st;
    if (::fstat(fd.fd, &st) != 0) return lastError();
    if (st.st_nlink == 0) return std::make_error_code(std::errc::file_exists);
    stream = ::fdopen(fd.fd, "wb");
    if (stream == nullptr) return lastError();
    fd.fd = -1;
    return {};
}

std::error_code appendToPrivateFile(const std::string& path, std::string_view bytes) {
    Descriptor fd{::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC)};
    if (fd.fd < 0) return lastError();
    struct stat st;
    if (::fstat(fd.fd, &st) != 0) return lastError();
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::make_error_code(std::errc::permission_denied);
    (void)::flock(fd.fd, LOCK_EX);
    // Where it ends once this writer's turn has come.
    if (::fstat(fd.fd, &st) != 0) return lastError();
    if (st.st_nlink == 0) return std::make_error_code(std::errc::no_such_file_or_directory);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t wrote = ::write(fd.fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            const std::error_code error =
                wrote < 0 ? lastError() : std::make_error_code(std::errc::io_error);
            // Cut back, or the next record would follow a torn one (which a
            // reader then takes for the journal's end); the write's reason stands.
            if (::ftruncate(fd.fd, st.st_size) != 0) return error;
            return error;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return {};
}

bool removeAbandoned(const std::string& path, std::int64_t beforeNs) {
    Descriptor fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat st;
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if (stampOf(st).modifiedNs >= beforeNs || ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) return false;
    return ::unlink(path.c_str()) == 0;
}

std::error_code ownedByAnotherUser(const std::string& path, bool& another) {
    struct stat st;
    if (statLong(path, true, st) != 0) return lastError();
    another = st.st_uid != ::geteuid();
    return {};
}

std::error_code replaceFile(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return lastError();
    return {};
}

std::error_code removeFile(const std::string& path) {
    if (std::remove(path.c_str()) != 0) return lastError();
    return {};
}

// Text at the edges: Linux names are bytes, and so are its arguments.

std::vector<std::string> programArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::string pathTextFromArgument(const std::string& text) { return text; }

void usePathTextInBoost() {}

std::string_view shownPath(std::string_view text, std::string& /*room*/, bool& exact) {
    exact = true;
    return text;
}

bool ansiText(std::string_view text, std::string& ansi) {
    ansi.assign(text);
    return true;
}

unsigned ansiCodePage() { return 0; }

std::error_code canonicalPath(const std::string& path, std::string& canonical) {
    boost::system::error_code error;
    const boost::filesystem::path resolved = boost::filesystem::canonical(path, error);
    if (error) return error;
    canonical = resolved.string();
    // Boost keeps a leading "//", which POSIX leaves to the system to mean
    // something else; on Linux it is the root, so one file has one spelling.
    const std::size_t root = pathRoot(canonical, PathStyle::posix).length;
    if (root > 1) canonical.erase(0, root - 1);
    return {};
}

std::FILE* openForWriting(const std::string& path) { return std::fopen(path.c_str(), "w"); }

std::error_code writeError(std::FILE* /*stream*/, std::errc fallback) {
    // Not every C library sets errno for stream failures.
    return errno != 0 ? lastError() : std::make_error_code(fallback);
}

bool isTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

std::size_t terminalColumns(std::FILE* stream) {
    winsize size{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace trawler
