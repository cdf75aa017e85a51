/*
 * Wraps the POSIX and Linux calls for identifying files, listing directories, reading files and
 * sizing the work to the processors. Failures come back as errno values in the generic category,
 * and outputs describing a file are filled in only on success. Directory and file objects own
 * their handles and release them when destroyed; questions about an open one go to its descriptor,
 * so a rename in between cannot change the answer.
 */
#include "search/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {
// Call it directly after the failing call, before anything else can overwrite errno.
std::error_code lastError() { return std::error_code(errno, std::generic_category()); }
}  // namespace

std::error_code identify(const std::string& path, FileIdentity& identity) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return lastError();
    identity.device = static_cast<std::uint64_t>(st.st_dev);
    identity.inode = static_cast<std::uint64_t>(st.st_ino);
    return {};
}

namespace {
// Pipes, sockets and devices all become Other. Symlink can come only from a mode that lstat gave,
// since stat and fstat look past links.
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

// Without follow, a link is described itself, so a dangling one succeeds; with follow it fails.
// Type and identity come from one call and so belong to the same object.
std::error_code fileType(const std::string& path, bool follow, FileType& type,
                         FileIdentity& identity) {
    struct stat st;
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
        return lastError();
    }
    type = typeOf(st.st_mode);
    identity = identityOf(st);
    return {};
}

// The affinity mask comes first because it counts just the processors this thread may run on,
// which can be fewer than are online. The fallback covers a failed call, such as a kernel mask
// larger than cpu_set_t, and the result is at least 1.
unsigned availableProcessors() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

#if defined(__SANITIZE_THREAD__)
#define TRAWLER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TRAWLER_TSAN 1
#endif
#endif

// Gives the calling thread a private copy of the descriptor table, so its opens and closes no
// longer contend with other threads. Descriptors it opens afterwards mean nothing in those
// threads, so a file opened here has to be read and closed here too.
void detachDescriptorTable() {
#if defined(TRAWLER_TSAN)
    // ThreadSanitizer models one descriptor table per process: with private
    // tables it takes unrelated descriptors that share a number for one and
    // reports races between them. The shared table is as correct.
    return;
#else
    // Best effort: without it the search is as correct, only slower.
    (void)::unshare(CLONE_FILES);
#endif
}

std::error_code identify(std::FILE* stream, FileIdentity& identity) {
    struct stat st;
    if (::fstat(::fileno(stream), &st) != 0) return lastError();
    identity = identityOf(st);
    return {};
}

DirectoryReader::~DirectoryReader() {
    if (handle_ != nullptr) ::closedir(static_cast<DIR*>(handle_));
}

std::error_code DirectoryReader::open(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return lastError();
    // Stored only on success, so a failed open leaves the destructor nothing new to close.
    handle_ = dir;
    return {};
}

std::error_code DirectoryReader::identity(FileIdentity& identity) const {
    struct stat st;
    if (::fstat(::dirfd(static_cast<DIR*>(handle_)), &st) != 0) return lastError();
    identity = identityOf(st);
    return {};
}

// Returns false both at the end and on failure; error is set only on failure, so the caller must
// pass it in clear to tell them apart.
bool DirectoryReader::next(Entry& entry, std::error_code& error) {
    for (;;) {
        // readdir returns null for the end and for an error alike; only a changed errno marks the
        // error.
        errno = 0;
        const struct dirent* d = ::readdir(static_cast<DIR*>(handle_));
        if (d == nullptr) {
            if (errno != 0) error = lastError();
            return false;
        }
        const char* name = d->d_name;
        // Skips "." and "..", which would lead a walk back into itself or upwards; ".git" passes,
        // as its second character is neither 0 nor a dot.
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        entry.name.assign(name);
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
            // Some file systems do not report types here; Unknown, unlike Other, tells the caller
            // that the type is still to be asked for.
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

InputFile::~InputFile() { close(); }

// The source is left at -1, so its destructor closes nothing.
InputFile::InputFile(InputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    // Without this check, assigning a file to itself would close its descriptor.
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

std::error_code InputFile::open(const std::string& path, Mode mode) {
    close();
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    // Lets a pipe with no writer open at once instead of waiting for one.
    if (mode == Mode::NonBlocking) flags |= O_NONBLOCK;
    do {
        handle_ = ::open(path.c_str(), flags);
    } while (handle_ < 0 && errno == EINTR);
    if (handle_ < 0) return lastError();
    return {};
}

void InputFile::close() {
    // Not retried on EINTR: on Linux the descriptor is released either way.
    if (handle_ >= 0) ::close(std::exchange(handle_, -1));
}

// Anything but a regular file succeeds with size 0, so regular must be checked before size is
// relied on.
std::error_code InputFile::regularFileSize(bool& regular, std::uint64_t& size) const {
    struct stat st;
    if (::fstat(handle_, &st) != 0) return lastError();
    regular = S_ISREG(st.st_mode);
    size = regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    return {};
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

// May return fewer bytes than asked before the end, as pipes do; only success with got at 0, for a
// nonzero length, means the end.
std::error_code InputFile::read(char* buffer, std::size_t length, std::size_t& got) {
    ssize_t n;
    do {
        n = ::read(handle_, buffer, length);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        got = 0;
        return lastError();
    }
    got = static_cast<std::size_t>(n);
    return {};
}

// pread carries its own offset and leaves the shared position alone, so calls on one file do not
// disturb each other or read().
std::error_code InputFile::readAt(char* buffer, std::size_t length, std::uint64_t offset,
                                  std::size_t& got) const {
    ssize_t n;
    do {
        n = ::pread(handle_, buffer, length, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        got = 0;
        return lastError();
    }
    got = static_cast<std::size_t>(n);
    return {};
}
