#include "search/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {
std::error_code lastError() { return std::error_code(errno, std::generic_category()); }
}  // namespace

std::error_code identify(const std::string& path, FileIdentity& identity) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return lastError();
    identity.device = static_cast<std::uint64_t>(st.st_dev);
    identity.inode = static_cast<std::uint64_t>(st.st_ino);
    return {};
}

InputFile::~InputFile() { close(); }

InputFile::InputFile(InputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

std::error_code InputFile::open(const std::string& path, Mode mode) {
    close();
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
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

std::error_code InputFile::regularFileSize(bool& regular, std::uint64_t& size) const {
    struct stat st;
    if (::fstat(handle_, &st) != 0) return lastError();
    regular = S_ISREG(st.st_mode);
    size = regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    return {};
}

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
