#include "search/system/mapped_file.h"

#ifdef _WIN32
#include <fstream>

#include "search/system/platform.h"
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace trawler {

#ifdef _WIN32
std::error_code MappedFile::open(const std::string& path, std::uint64_t limit) {
    close();
    std::ifstream in(systemPath(path).c_str(), std::ios::binary);  // path text is UTF-8 here
    if (!in) return std::make_error_code(std::errc::no_such_file_or_directory);
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return std::make_error_code(std::errc::io_error);
    if (static_cast<std::uint64_t>(size) > limit)
        return std::make_error_code(std::errc::file_too_large);
    in.seekg(0, std::ios::beg);
    read_.assign(static_cast<std::size_t>(size), '\0');
    if (!in.read(read_.data(), size)) {
        read_.clear();
        return std::make_error_code(std::errc::io_error);
    }
    data_ = read_.data();
    size_ = read_.size();
    return {};
}

void MappedFile::close() {
    read_.clear();
    data_ = nullptr;
    size_ = 0;
}
#else
namespace {
std::error_code lastError() { return {errno, std::generic_category()}; }

// Closes a descriptor on every way out; the mapping outlives it.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};
}  // namespace

std::error_code MappedFile::open(const std::string& path, std::uint64_t limit) {
    close();
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return lastError();
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0) return lastError();
    if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit) return std::make_error_code(std::errc::file_too_large);
    if (size == 0) return {};  // nothing to map: an empty view
    // Not populated here: one thread filling the page tables of a large
    // file is slower than the faults its readers (the index's checksum, on
    // many cores at once) take as they first touch the bytes.
    void* at = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (at == MAP_FAILED) return lastError();
    // What is not in memory yet is asked of the disk at once, in large
    // reads, rather than a little at each fault.
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_WILLNEED);
    data_ = static_cast<const char*>(at);
    size_ = static_cast<std::size_t>(size);
    mapped_ = true;
    return {};
}

void MappedFile::close() {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): munmap takes what mmap gave
    if (mapped_) ::munmap(const_cast<char*>(data_), size_);
    mapped_ = false;
    read_.clear();
    data_ = nullptr;
    size_ = 0;
}
#endif

}  // namespace trawler
