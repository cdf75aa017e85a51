// The Windows counterpart of platform.cpp: the same calls over the Win32 API.
// Files are opened with CreateFileA (the narrow, ANSI code page names that
// Boost.Filesystem's path::string() gives) and kept as C runtime descriptors,
// which is what InputFile holds. Failures carry the Win32 error code in
// Boost.System's system category, so their messages are the system's own text,
// as in the walker's warnings from Boost.Filesystem.
#include "search/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <boost/system/error_code.hpp>
#include <climits>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

namespace {

std::error_code win32Error(DWORD code) {
    return boost::system::error_code(static_cast<int>(code), boost::system::system_category());
}
std::error_code lastError() { return win32Error(::GetLastError()); }

HANDLE osHandle(int descriptor) { return reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor)); }

// Shared with everyone: a file being written or renamed by another program can
// still be read.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

FileIdentity identityOf(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Opens any object for its attributes only; backup semantics allow opening a
// directory. Reparse points (symbolic links, junctions) are followed when follow is set.
HANDLE openAttributes(const std::string& path, bool follow) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    return ::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         flags, nullptr);
}

// A reparse point that stands for another name: a symbolic link, a junction.
bool isLink(DWORD attributes, DWORD reparseTag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(reparseTag);
}

std::error_code describeHandle(HANDLE handle, FileType* type, FileIdentity& identity) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info)) return lastError();
    identity = identityOf(info);
    if (type == nullptr) return {};
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
            isLink(tag.FileAttributes, tag.ReparseTag)) {
            *type = FileType::Symlink;
            return {};
        }
    }
    *type = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileType::Directory
                                                               : FileType::Regular;
    return {};
}

std::error_code describePath(const std::string& path, bool follow, FileType* type,
                             FileIdentity& identity) {
    HANDLE handle = openAttributes(path, follow);
    if (handle == INVALID_HANDLE_VALUE) return lastError();
    std::error_code error = describeHandle(handle, type, identity);
    if (!error && type != nullptr && *type == FileType::Regular &&
        ::GetFileType(handle) != FILE_TYPE_DISK) {
        *type = FileType::Other;  // a device such as NUL or COM1
    }
    ::CloseHandle(handle);
    return error;
}

}  // namespace

std::error_code identify(const std::string& path, FileIdentity& identity) {
    return describePath(path, true, nullptr, identity);
}

std::error_code fileType(const std::string& path, bool follow, FileType& type,
                         FileIdentity& identity) {
    return describePath(path, follow, &type, identity);
}

unsigned availableProcessors() {
    DWORD_PTR process = 0, system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned count = 0;
        for (; process != 0; process &= process - 1) ++count;
        return count;
    }
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

// The C runtime's heap reserves no address space per thread.
void fitAllocatorToAddressSpace() {}

// Each process has one descriptor table here, and opening files does not
// contend for it as it does on Linux.
void detachDescriptorTable() {}

std::error_code identify(std::FILE* stream, FileIdentity& identity) {
    const int descriptor = ::_fileno(stream);
    if (descriptor < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    return describeHandle(osHandle(descriptor), nullptr, identity);
}

// The listing: FindFirstFileA/FindNextFileA over "<dir>\*", beside a handle
// on the directory itself for its identity.
namespace {
struct Listing {
    HANDLE directory = INVALID_HANDLE_VALUE;
    HANDLE find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAA data{};
    bool pending = false;  // data holds an entry not yet returned
};
}  // namespace

DirectoryReader::~DirectoryReader() {
    auto* listing = static_cast<Listing*>(handle_);
    if (listing == nullptr) return;
    if (listing->find != INVALID_HANDLE_VALUE) ::FindClose(listing->find);
    if (listing->directory != INVALID_HANDLE_VALUE) ::CloseHandle(listing->directory);
    delete listing;
}

std::error_code DirectoryReader::open(const std::string& path) {
    auto listing = std::make_unique<Listing>();
    listing->directory = openAttributes(path, true);
    if (listing->directory == INVALID_HANDLE_VALUE) return lastError();
    handle_ = listing.release();  // closed by the destructor from here on
    auto* owned = static_cast<Listing*>(handle_);
    std::string pattern = path;
    if (pattern.empty() || (pattern.back() != '\\' && pattern.back() != '/')) pattern += '\\';
    pattern += '*';
    owned->find = ::FindFirstFileA(pattern.c_str(), &owned->data);
    if (owned->find == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_FILE_NOT_FOUND) return win32Error(code);  // else: empty
    } else {
        owned->pending = true;
    }
    return {};
}

std::error_code DirectoryReader::identity(FileIdentity& identity) const {
    return describeHandle(static_cast<Listing*>(handle_)->directory, nullptr, identity);
}

// Local disks end a read short only at the end of a file; a network share, or
// anything else, may not, so there a file ends only at a read of nothing.
bool DirectoryReader::shortReadEndsFile() const {
    wchar_t name[MAX_PATH + 1];
    if (!::GetVolumeInformationByHandleW(static_cast<Listing*>(handle_)->directory, nullptr, 0,
                                         nullptr, nullptr, nullptr, name, MAX_PATH + 1)) {
        return false;
    }
    const std::wstring_view system(name);
    return system == L"NTFS" || system == L"ReFS" || system == L"FAT32" || system == L"exFAT" ||
           system == L"FAT";
}

bool DirectoryReader::next(Entry& entry, std::error_code& error) {
    auto* listing = static_cast<Listing*>(handle_);
    for (;;) {
        if (!listing->pending) {
            if (listing->find == INVALID_HANDLE_VALUE) return false;
            if (!::FindNextFileA(listing->find, &listing->data)) {
                const DWORD code = ::GetLastError();
                if (code != ERROR_NO_MORE_FILES) error = win32Error(code);
                return false;
            }
        }
        listing->pending = false;
        const WIN32_FIND_DATAA& data = listing->data;
        const char* name = data.cFileName;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        entry.name.assign(name);
        // dwReserved0 holds the reparse tag of a reparse point.
        if (isLink(data.dwFileAttributes, data.dwReserved0)) {
            entry.type = FileType::Symlink;
        } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            entry.type = FileType::Directory;
        } else {
            entry.type = FileType::Regular;  // devices are not listed in directories
        }
        return true;
    }
}

InputFile::~InputFile() { close(); }


// Windows opens by whole path only; the handle just remembers the directory.
DirectoryHandle::~DirectoryHandle() { close(); }

std::error_code DirectoryHandle::open(const std::string& path) {
    path_ = path;
    return {};
}

void DirectoryHandle::close() { path_.clear(); }

std::error_code InputFile::openIn(const DirectoryHandle& dir, const char* name, Mode mode) {
    std::string path = dir.path();
    if (path.empty() || (path.back() != '\\' && path.back() != '/')) path.push_back('\\');
    return open(path + name, mode);
}

std::error_code InputFile::open(const std::string& path, Mode /*mode*/) {
    // Opening never waits on Windows, so both modes open alike; what may be
    // read is decided by regularFileSize, as elsewhere.
    close();
    HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return lastError();
    handle_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (handle_ < 0) {
        ::CloseHandle(handle);
        return win32Error(ERROR_TOO_MANY_OPEN_FILES);
    }
    return {};
}

void InputFile::close() {
    if (handle_ >= 0) ::_close(std::exchange(handle_, -1));  // closes the handle too
}

std::error_code InputFile::regularFileSize(bool& regular, std::uint64_t& size) const {
    regular = false;
    size = 0;
    HANDLE handle = osHandle(handle_);
    ::SetLastError(ERROR_SUCCESS);
    const DWORD type = ::GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != ERROR_SUCCESS) return lastError();
    if (type != FILE_TYPE_DISK) return {};  // a console, a device such as NUL, a pipe
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info)) return lastError();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    regular = true;
    size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return {};
}

std::error_code InputFile::describe(bool& regular, std::uint64_t& size,
                                    FileIdentity& identity) const {
    if (std::error_code error = regularFileSize(regular, size)) return error;
    return describeHandle(osHandle(handle_), nullptr, identity);
}

std::error_code InputFile::read(char* buffer, std::size_t length, std::size_t& got) {
    got = 0;
    DWORD n = 0;
    const DWORD ask = length > MAXDWORD ? MAXDWORD : static_cast<DWORD>(length);
    if (!::ReadFile(osHandle(handle_), buffer, ask, &n, nullptr)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_BROKEN_PIPE) return {};  // the writing end closed: end of file
        return win32Error(code);
    }
    got = n;
    return {};
}

std::error_code InputFile::readAt(char* buffer, std::size_t length, std::uint64_t offset,
                                  std::size_t& got) const {
    // A positioned ReadFile, safe from several threads at once as pread is:
    // each call carries its own offset. Unlike pread it leaves the file
    // pointer after the bytes read, which matters only to a later read() on
    // the same file; nothing here mixes the two.
    got = 0;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    const DWORD ask = length > MAXDWORD ? MAXDWORD : static_cast<DWORD>(length);
    if (!::ReadFile(osHandle(handle_), buffer, ask, &n, &at)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_HANDLE_EOF) return {};  // at or past the end
        return win32Error(code);
    }
    got = n;
    return {};
}

std::error_code truncateFile(std::FILE* stream, std::uint64_t size) {
    const int descriptor = ::_fileno(stream);
    if (descriptor < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    const errno_t error = ::_chsize_s(descriptor, static_cast<__int64>(size));
    if (error != 0) return std::error_code(error, std::generic_category());
    return {};
}
