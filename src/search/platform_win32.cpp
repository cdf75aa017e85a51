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

// Standard output and error carry exactly the bytes written ("\n" stays "\n"),
// as on other systems; only the results file is a text-mode file with CR LF.
[[maybe_unused]] const bool kBinaryStandardStreams = [] {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    return true;
}();

}  // namespace

std::error_code identify(const std::string& path, FileIdentity& identity) {
    // Backup semantics allow opening a directory; reparse points are followed.
    HANDLE handle = ::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return lastError();
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL ok = ::GetFileInformationByHandle(handle, &info);
    const DWORD code = ok ? ERROR_SUCCESS : ::GetLastError();
    ::CloseHandle(handle);
    if (!ok) return win32Error(code);
    identity.device = info.dwVolumeSerialNumber;
    identity.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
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
    // A positioned ReadFile moves a synchronous handle's file pointer, so the
    // current position is put back afterwards. Unlike pread this is not safe
    // against a concurrent read() on the same InputFile.
    got = 0;
    HANDLE handle = osHandle(handle_);
    LARGE_INTEGER zero{}, current{};
    if (!::SetFilePointerEx(handle, zero, &current, FILE_CURRENT)) return lastError();
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    const DWORD ask = length > MAXDWORD ? MAXDWORD : static_cast<DWORD>(length);
    const BOOL ok = ::ReadFile(handle, buffer, ask, &n, &at);
    const DWORD code = ok ? ERROR_SUCCESS : ::GetLastError();
    ::SetFilePointerEx(handle, current, nullptr, FILE_BEGIN);
    if (!ok && code != ERROR_HANDLE_EOF) return win32Error(code);
    got = ok ? n : 0;
    return {};
}
