// The Windows counterpart of platform_linux.cpp: the same calls over the Win32 API.
// The tool's path text is UTF-8 here (see platform.h); every call widens it
// and prefixes \\?\, so that names outside the ANSI code page, paths beyond
// MAX_PATH and names Win32 takes for devices (aux.h, con.txt, "name.") all reach
// the real file. Open files are kept as C runtime descriptors, which is what
// InputFile holds. Failures carry the Win32 error code in
// Boost.System's system category, so their messages are the system's own text,
// as in the walker's warnings from Boost.Filesystem.
#include "search/system/path_rules.h"
#include "search/system/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <locale>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace trawler {

namespace {

std::error_code win32Error(DWORD code) {
    return boost::system::error_code(static_cast<int>(code), boost::system::system_category());
}
std::error_code lastError() { return win32Error(::GetLastError()); }

// Path text is UTF-8, except that an unpaired UTF-16 surrogate, which NTFS
// names may hold, is kept as its own three-byte sequence (as WTF-8 does), so
// every name the system lists converts back to exactly the name it was.
std::string fromWide(const wchar_t* wide, std::size_t length) {
    std::string text;
    text.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        std::uint32_t c = static_cast<std::uint16_t>(wide[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length) {
            const std::uint32_t low = static_cast<std::uint16_t>(wide[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c < 0x80) {
            text.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            text.push_back(static_cast<char>(0xC0 | (c >> 6)));
            text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            text.push_back(static_cast<char>(0xE0 | (c >> 12)));
            text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            text.push_back(static_cast<char>(0xF0 | (c >> 18)));
            text.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return text;
}

// The inverse of fromWide. A byte that starts no valid sequence stands for
// itself (as Latin-1), so no text is ever dropped.
std::wstring toWide(std::string_view text) {
    static constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    std::wstring wide;
    wide.reserve(text.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned lead = byte(i);
        const std::size_t extra = lead >= 0xF0 && lead <= 0xF4   ? 3
                                  : lead >= 0xE0 && lead <= 0xEF ? 2
                                  : lead >= 0xC2 && lead <= 0xDF ? 1
                                                                 : 0;
        std::uint32_t c = lead & (0x3Fu >> extra);
        bool valid = extra != 0 && i + extra < text.size();
        for (std::size_t k = 1; valid && k <= extra; ++k) {
            valid = (byte(i + k) & 0xC0) == 0x80;
            c = (c << 6) | (byte(i + k) & 0x3F);
        }
        if (!valid || c < kLeast[extra] || c > 0x10FFFF) {
            wide.push_back(static_cast<wchar_t>(lead));
            ++i;
        } else if (c >= 0x10000) {
            c -= 0x10000;
            wide.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
            wide.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
            i += extra + 1;
        } else {
            wide.push_back(static_cast<wchar_t>(c));
            i += extra + 1;
        }
    }
    return wide;
}

bool startsWith(std::wstring_view text, std::wstring_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

namespace {

// The system's own absolute form of a path, or the path itself if it has none.
std::wstring fullPath(const std::wstring& path) {
    DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return path;
    std::wstring full(size, L'\0');
    size = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    full.resize(size);
    return full;
}

}  // namespace

std::wstring systemPath(const std::string& text) {
    constexpr PathStyle kStyle = PathStyle::windows;
    PathRoot root = pathRoot(text, kStyle);
    if (root.kind == RootKind::longForm) return toWide(text);
    std::string path = text;
    std::replace(path.begin(), path.end(), '/', '\\');
    // A device (\\.\COM1), a share with no name: the system's own business.
    if (root.kind == RootKind::systemOnly) return toWide(path);
    if (root.kind != RootKind::absolute || hasDotName(path, kStyle)) {
        // A name Win32 takes for a device (NUL, or a\..\COM1) stays the device
        // here, as the system's own resolution has it.
        std::wstring full = fullPath(toWide(path));
        if (startsWith(full, L"\\\\.\\")) return full;
    }
    if (root.kind != RootKind::absolute) {
        // Relative ("dir."), on a drive's current directory ("C:dir") or on the
        // current drive's root ("\dir"): the system gives the absolute base,
        // the rest is joined to it as it stands.
        const std::wstring base =
            root.kind == RootKind::none ? L"." : toWide(path.substr(0, root.length));
        const std::wstring full = fullPath(base);
        std::string absolute = fromWide(full.data(), full.size());
        appendName(absolute, std::string_view(path).substr(root.length), kStyle);
        path = std::move(absolute);
        if (pathRoot(path, kStyle).kind != RootKind::absolute) return toWide(path);
    }
    // "." and ".." resolved, and empty names dropped, as the system would, but
    // each name kept whole: GetFullPathNameW would also trim its trailing dots
    // and spaces, and so name another file or none.
    return toWide(toLongForm(lexicallyNormal(path, kStyle), kStyle));
}

}  // namespace trawler

// The C runtime's own parse of the wide command line, as wmain would be given
// it (no wildcards expanded), from msvcrt, so that main needs no -municode.
extern "C" {
struct WideStartupInfo {
    int newMode;
};
int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expandWildcards,
                   WideStartupInfo* info);
}

namespace trawler {

std::vector<std::string> programArguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = nullptr;
    wchar_t** environment = nullptr;
    WideStartupInfo info{0};
    if (::__wgetmainargs(&count, &wide, &environment, 0, &info) < 0 || wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);  // the narrow text, at worst
    }
    std::vector<std::string> text;
    text.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) text.push_back(fromWide(wide[i], std::wcslen(wide[i])));
    return text;
}

std::string pathTextFromArgument(const std::string& text) {
    // The long form is the system's business: the tool's own paths, and so
    // what it prints, never carry it. Other \\?\ forms (a volume's GUID
    // name) have no shorter spelling and stay as they are.
    return withoutLongPrefix(text, PathStyle::windows);
}

bool ansiText(std::string_view text, std::string& ansi) {
    const std::wstring wide = toWide(text);
    ansi.clear();
    if (wide.empty()) return true;
    const int wideLength = static_cast<int>(wide.size());
    // No best fit: the default conversion would write A for \u0100 or \ for
    // a fullwidth reverse solidus, and so name another file or another path.
    constexpr DWORD kFlags = WC_NO_BEST_FIT_CHARS;
    const int length =
        ::WideCharToMultiByte(CP_ACP, kFlags, wide.data(), wideLength, nullptr, 0, "?", nullptr);
    ansi.resize(static_cast<std::size_t>(length));
    BOOL substituted = FALSE;
    ::WideCharToMultiByte(CP_ACP, kFlags, wide.data(), wideLength, ansi.data(), length, "?",
                          &substituted);
    if (substituted) return false;
    // Exact when it converts back to the same text.
    const int backLength = ::MultiByteToWideChar(CP_ACP, 0, ansi.data(), length, nullptr, 0);
    std::wstring back(static_cast<std::size_t>(backLength), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, ansi.data(), length, back.data(), backLength);
    return back == wide;
}

unsigned ansiCodePage() { return ::GetACP(); }

bool showPath(std::string_view text, std::string& shown) { return ansiText(text, shown); }

std::string argumentCodePage() {
    return "the ANSI code page (" + std::to_string(ansiCodePage()) + ")";
}

bool textInArgumentCodePage(std::string_view text, std::string& converted) {
    return ansiText(text, converted);
}

std::string_view shownPath(std::string_view text, std::string& room, bool& exact) {
    exact = showPath(text, room);
    return room;
}

void usePathTextInBoost() {
    boost::filesystem::path::imbue(
        std::locale(std::locale(), new boost::filesystem::detail::utf8_codecvt_facet));
}

namespace {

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
    return ::CreateFileW(systemPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                         OPEN_EXISTING, flags, nullptr);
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

namespace {
std::string below(const std::string& dir, const std::string& relative) {
    std::string path = dir;
    appendName(path, relative, PathStyle::windows);
    return path;
}
}  // namespace

namespace {

// FILETIME's 100 ns ticks since 1601, as nanoseconds since 1970.
std::int64_t nsFromTicks(std::int64_t ticks) { return (ticks - 116444736000000000LL) * 100; }

std::int64_t ticksOf(const FILETIME& time) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                     time.dwLowDateTime);
}

// The identity describeHandle gives (volume serial, file index), the size,
// the last write time and the change time. A file system that keeps no change
// time (FAT and exFAT give 0) cannot tell a rewrite with the write time set
// back, so it gives no stamp.
std::error_code stampHandle(HANDLE handle, FileStamp& stamp) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info)) return lastError();
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        return lastError();
    }
    if (basic.ChangeTime.QuadPart == 0) return std::make_error_code(std::errc::not_supported);
    stamp.identity = identityOf(info);
    stamp.regular = !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                    ::GetFileType(handle) == FILE_TYPE_DISK;
    stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stamp.modifiedNs = nsFromTicks(ticksOf(info.ftLastWriteTime));
    stamp.changedNs = nsFromTicks(basic.ChangeTime.QuadPart);
    return {};
}

// Only local NTFS and ReFS keep file indexes that stay with a file for its
// life and change times no one sets back. A share may report its server's
// file system yet give indexes and times of its own making.
bool stampsTrusted(HANDLE handle) {
    wchar_t name[MAX_PATH + 1];
    if (!::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, nullptr, name,
                                         MAX_PATH + 1)) {
        return false;
    }
    const std::wstring_view system(name);
    if (system != L"NTFS" && system != L"ReFS") return false;
    FILE_REMOTE_PROTOCOL_INFO remote{};
    return !::GetFileInformationByHandleEx(handle, FileRemoteProtocolInfo, &remote, sizeof remote);
}

// Opened for its attributes only, which reads nothing and waits on no sharing.
std::error_code stampByPath(const std::string& path, FileStamp& stamp) {
    HANDLE handle = openAttributes(path, true);
    if (handle == INVALID_HANDLE_VALUE) return lastError();
    const std::error_code error = stampHandle(handle, stamp);
    ::CloseHandle(handle);
    return error;
}

}  // namespace

// The stamp a file is recorded by: only where stamps can be trusted, so the
// index holds no file of any other file system, and what lookupStamp gives
// is looked up only against trusted ones.
std::error_code InputFile::stamp(FileStamp& stamp) const {
    const HANDLE handle = osHandle(handle_);
    if (!stampsTrusted(handle)) return std::make_error_code(std::errc::not_supported);
    return stampHandle(handle, stamp);
}

std::error_code InputFile::lookupStamp(FileStamp& stamp) const {
    return stampHandle(osHandle(handle_), stamp);
}

std::int64_t InputFile::settleMappedWrites(std::uint64_t, FileSystemMemo&) const {
    return kLazyTimesWindowNs;
}

std::int64_t writeBackWindowNs() { return kLazyTimesWindowNs; }

bool stampsSupported() { return true; }

std::int64_t wallClockNs() {
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    return nsFromTicks(ticksOf(now));
}

std::error_code identify(const std::string& path, FileIdentity& identity) {
    return describePath(path, true, nullptr, identity);
}

// Volume serial numbers are each machine's view too: none to offer.
std::error_code fileSystemId(const std::string& /*path*/, std::uint64_t& id) {
    id = 0;
    return {};
}

std::error_code fileType(const std::string& path, bool follow, FileType& type,
                         FileIdentity& identity) {
    return describePath(path, follow, &type, identity);
}

// Both layers: the process's standard handles, and the C runtime's streams
// over descriptors 0 to 2, either of which may be missing (a program started
// without a console, or with a handle closed).
bool makeStandardDescriptorsSafe() {
    static constexpr DWORD kHandles[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    bool safe = true;
    for (DWORD which : kHandles) {
        const HANDLE handle = ::GetStdHandle(which);
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) continue;
        const HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (null == INVALID_HANDLE_VALUE || !::SetStdHandle(which, null)) safe = false;
    }
    struct Stream {
        std::FILE* stream;
        const char* mode;
    };
    const Stream streams[] = {{stdin, "r"}, {stdout, "w"}, {stderr, "w"}};
    for (const Stream& s : streams) {
        // Without a descriptor, or with one that leads nowhere: each takes the
        // lowest free descriptor, so 0, 1 and 2 in turn.
        const int descriptor = ::_fileno(s.stream);
        if (descriptor >= 0 && ::_get_osfhandle(descriptor) != -1 &&
            ::_get_osfhandle(descriptor) != -2) {
            continue;
        }
        if (std::freopen("NUL", s.mode, s.stream) != nullptr) continue;
        // A stream the process was started with no handle for at all cannot
        // be reopened (msvcrt gives it no descriptor): its descriptor is taken
        // by NUL all the same, so that no file opened later becomes it.
        const int wanted = static_cast<int>(&s - streams);
        const int null = ::_open("NUL", wanted == 0 ? _O_RDONLY : _O_WRONLY);
        if (null < 0) {
            safe = false;
        } else if (null != wanted) {
            if (::_dup2(null, wanted) != 0) safe = false;
            ::_close(null);
        }
    }
    return safe;
}

namespace {

// The most characters a path may hold, whole.
constexpr std::size_t kLongestPath = 32'767;

// The name the system keeps for an open handle, in the long form.
std::error_code handlePath(HANDLE handle, std::wstring& path) {
    path.assign(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            // Wine says only that the buffer is short, not how long a one it needs.
            const DWORD code = ::GetLastError();
            if (code != ERROR_MORE_DATA || path.size() > kLongestPath) return win32Error(code);
            path.assign(path.size() * 2, L'\0');
        } else if (length < path.size()) {
            path.resize(length);
            return {};
        } else {
            path.assign(length, L'\0');  // the size needed, its terminator included
        }
    }
}

// Whether path names the object identity identifies.
bool names(const std::wstring& path, const FileIdentity& identity) {
    HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    FileIdentity found;
    const bool same = !describeHandle(handle, nullptr, found) && found == identity;
    ::CloseHandle(handle);
    return same;
}

std::vector<std::wstring_view> components(std::wstring_view path) {
    std::vector<std::wstring_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = path.find(L'\\', start);
        parts.push_back(path.substr(start, end == std::wstring_view::npos ? end : end - start));
        if (end == std::wstring_view::npos) return parts;
        start = end + 1;
    }
}

bool equalIgnoringCase(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Wine gives a handle's name with each component's trailing dots and spaces
// trimmed, as a plain Win32 path would be, so that it names another file or
// none. Where the final path and the path opened have the same components,
// each is given back what was trimmed, keeping the final path's case.
std::wstring restoreTrimmed(const std::wstring& final, const std::wstring& opened) {
    const std::vector<std::wstring_view> got = components(final);
    const std::vector<std::wstring_view> asked = components(opened);
    if (got.size() != asked.size()) return final;
    std::wstring restored;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (i > 0) restored.push_back(L'\\');
        restored.append(got[i]);
        const std::wstring_view tail = asked[i].substr(std::min(got[i].size(), asked[i].size()));
        if (asked[i].size() > got[i].size() &&
            equalIgnoringCase(asked[i].substr(0, got[i].size()), got[i]) &&
            tail.find_first_not_of(L". ") == std::wstring_view::npos) {
            restored.append(tail);
        }
    }
    return restored;
}

}  // namespace

std::error_code canonicalPath(const std::string& text, std::string& final) {
    const std::wstring opened = systemPath(text);
    HANDLE handle = ::CreateFileW(opened.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return lastError();
    std::wstring path;
    FileIdentity identity;
    const std::error_code error = describeHandle(handle, nullptr, identity);
    // Wine cannot name a handle whose path passes MAX_PATH: the path as opened
    // then stands, which names the object for certain, its drive letter made
    // upper case as the system spells it.
    const bool named = !error && !handlePath(handle, path);
    ::CloseHandle(handle);
    if (error) return error;
    if (!named) {
        path = opened;
        if (path.size() >= 6 && startsWith(path, L"\\\\?\\") && path[5] == L':') {
            path[4] = static_cast<wchar_t>(std::towupper(path[4]));
        }
    } else if (!names(path, identity)) {
        // The final path is checked to name the same object: where it does
        // not, the trimmed components are given back, and failing that the
        // path as opened stands.
        std::wstring restored = restoreTrimmed(path, opened);
        path = names(restored, identity) ? std::move(restored) : opened;
    }
    final = withoutLongPrefix(fromWide(path.data(), path.size()), PathStyle::windows);
    return {};
}

// The C runtime's table of descriptors, which every open file takes one of.
std::size_t openFileLimit() { return 8192; }

// The standard three taken; the table is large enough that no run counts closer.
std::size_t freeDescriptors() { return openFileLimit() - 3; }

// One table per process.
bool descriptorTablesPerThread() { return false; }

bool namesIgnoreCase() { return true; }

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

// A 32-bit process addresses 2 GiB (4 GiB if large-address aware on 64-bit Windows).
std::uint64_t addressSpaceLimit() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status)) return UINT64_MAX;
    return status.ullTotalVirtual;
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

bool isRegularFile(std::FILE* stream) {
    const int descriptor = ::_fileno(stream);
    return descriptor >= 0 && ::GetFileType(osHandle(descriptor)) == FILE_TYPE_DISK;
}

std::FILE* openForWriting(const std::string& path) {
    return ::_wfopen(systemPath(path).c_str(), L"w");  // path text is UTF-8 here
}

std::error_code writeError(std::FILE* stream, std::errc fallback) {
    // A pipe whose reader has closed its end: ERROR_NO_DATA ("being closed"),
    // which the C runtime gives as EINVAL, or ERROR_BROKEN_PIPE (EPIPE).
    const int descriptor = ::_fileno(stream);
    const unsigned long code = _doserrno;
    if (descriptor >= 0 && ::GetFileType(osHandle(descriptor)) == FILE_TYPE_PIPE &&
        (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || errno == EPIPE)) {
        return std::make_error_code(std::errc::broken_pipe);
    }
    return errno != 0 ? std::error_code(errno, std::generic_category())
                      : std::make_error_code(fallback);
}

bool isTerminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

std::size_t terminalColumns(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (::GetConsoleScreenBufferInfo(osHandle(::_fileno(stream)), &info) == 0) return 0;
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

bool sameTerminal(std::FILE* one, std::FILE* other) {
    return ::_isatty(::_fileno(one)) != 0 && ::_isatty(::_fileno(other)) != 0;
}

// The listing: GetFileInformationByHandleEx's FILE_ID_BOTH_DIR_INFO batches
// from a handle on the directory, which also gives its identity. Each entry
// comes with its file index, so the index can tell without a query whether
// it knows a file at all.
namespace {
struct Listing {
    std::string path;  // what the directory is opened by, for a handle kept on it
    HANDLE directory = INVALID_HANDLE_VALUE;
    // One batch of entries, aligned as the records in it are.
    std::vector<LONGLONG> batch = std::vector<LONGLONG>(64 * 1024 / sizeof(LONGLONG));
    std::size_t at = 0;    // the next entry's offset in the batch
    bool pending = false;  // the batch holds entries not yet returned
    bool done = false;
};
}  // namespace

DirectoryReader::~DirectoryReader() {
    auto* listing = static_cast<Listing*>(handle_);
    if (listing == nullptr) return;
    if (listing->directory != INVALID_HANDLE_VALUE) ::CloseHandle(listing->directory);
    delete listing;
}

std::error_code DirectoryReader::open(const std::string& path) {
    auto listing = std::make_unique<Listing>();
    listing->directory =
        ::CreateFileW(systemPath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                      kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (listing->directory == INVALID_HANDLE_VALUE) return lastError();
    handle_ = listing.release();  // closed by the destructor from here on
    auto* owned = static_cast<Listing*>(handle_);
    owned->path = path;
    // A file is no directory to list, as a listing of its path would say.
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(owned->directory, &info)) return lastError();
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return win32Error(ERROR_DIRECTORY);
    return {};
}

std::error_code DirectoryReader::openIn(const DirectoryHandle& dir, const std::string& relative) {
    return open(below(dir.path_, relative));
}

std::error_code DirectoryReader::openIn(const DirectoryHandle& dir, const std::string& relative,
                                        bool& withinMount) {
    withinMount = false;
    return openIn(dir, relative);
}

// A directory's identity here is asked of the directory itself.
bool DirectoryReader::listsOwnInodes() const { return false; }

void DirectoryReader::keepOpen(DirectoryHandle& handle) {
    handle.path_ = static_cast<Listing*>(handle_)->path;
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
            if (listing->done) return false;
            const DWORD bytes = static_cast<DWORD>(listing->batch.size() * sizeof(LONGLONG));
            if (!::GetFileInformationByHandleEx(listing->directory, FileIdBothDirectoryInfo,
                                                listing->batch.data(), bytes)) {
                const DWORD code = ::GetLastError();
                listing->done = true;
                if (code != ERROR_NO_MORE_FILES && code != ERROR_FILE_NOT_FOUND) {
                    error = win32Error(code);
                }
                return false;
            }
            listing->at = 0;
            listing->pending = true;
        }
        const auto* data = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(
            reinterpret_cast<const char*>(listing->batch.data()) + listing->at);
        if (data->NextEntryOffset == 0) {
            listing->pending = false;
        } else {
            listing->at += data->NextEntryOffset;
        }
        const wchar_t* name = data->FileName;
        const std::size_t length = data->FileNameLength / sizeof(wchar_t);
        if (name[0] == L'.' && (length == 1 || (length == 2 && name[1] == L'.'))) continue;
        entry.name = fromWide(name, length);
        // EaSize holds the reparse tag of a reparse point.
        if (isLink(data->FileAttributes, data->EaSize)) {
            entry.type = FileType::Symlink;
        } else if (data->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            entry.type = FileType::Directory;
        } else {
            entry.type = FileType::Regular;  // devices are not listed in directories
        }
        // The index describeHandle gives; file systems that keep none give 0,
        // and one of 128 bits that does not fit, all ones.
        const auto index = static_cast<std::uint64_t>(data->FileId.QuadPart);
        entry.hasInode = index != 0 && index != ~std::uint64_t{0};
        entry.inode = entry.hasInode ? index : 0;
        return true;
    }
}

// Handles are not counted against a small table here: a listing keeps its own.
void DirectoryReader::suspend() {}

std::error_code DirectoryReader::resume(const std::string& /*path*/) { return {}; }

// Windows opens by whole path in any case (see DirectoryHandle), through the
// long form, which has no limit on its length.
std::error_code DirectoryReader::entryType(const std::string& name, bool follow, FileType& type,
                                           FileIdentity& identity) const {
    return describePath(below(static_cast<const Listing*>(handle_)->path, name), follow, &type,
                        identity);
}

std::error_code DirectoryReader::resolve(const std::string& path, const std::string& name,
                                         std::string& canonical, FileType& type,
                                         FileIdentity& identity) const {
    const std::string joined = below(path, name);
    if (std::error_code error = describePath(joined, true, &type, identity)) return error;
    return canonicalPath(joined, canonical);
}

InputFile::~InputFile() { close(); }

// Windows opens by whole path only; the handle just remembers the directory.
DirectoryHandle::~DirectoryHandle() { close(); }

std::error_code DirectoryHandle::open(const std::string& path) {
    path_ = path;
    return {};
}

std::error_code DirectoryHandle::openIn(const DirectoryHandle& at, const std::string& relative) {
    std::string path = below(at.path_, relative);
    path_ = std::move(path);
    return {};
}

void DirectoryHandle::close() { path_.clear(); }

bool DirectoryHandle::isOpen() const { return !path_.empty(); }

std::error_code DirectoryHandle::entryStamp(const char* /*name*/, const ReadAccess& /*access*/,
                                            FileStamp& /*stamp*/, bool& readable) const {
    readable = false;
    return std::make_error_code(std::errc::not_supported);
}

ReadAccess readAccess() { return {}; }

std::error_code InputFile::openIn(const DirectoryHandle& dir, const char* name, Mode mode) {
    return open(below(dir.path_, name), mode);
}

// Windows cannot tell whether an open would wait on the disk.
std::error_code InputFile::openInIfCached(const DirectoryHandle& dir, const char* name, Mode mode,
                                          bool& supported) {
    supported = false;
    return openIn(dir, name, mode);
}

void InputFile::prefetch(std::uint64_t) const {}

std::error_code InputFile::open(const std::string& path, Mode mode) {
    close();
    HANDLE handle =
        ::CreateFileW(systemPath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return lastError();
    if (mode == Mode::NonBlocking && ::GetFileType(handle) != FILE_TYPE_DISK) {
        // A device, a pipe or a console, whatever its name: the scan's first read
        // comes before any status query, so it gets the NUL device instead, which
        // reads as empty at once and is no regular file either.
        ::CloseHandle(handle);
        handle = ::CreateFileW(L"\\\\.\\NUL", GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return lastError();
    }
    handle_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (handle_ < 0) {
        ::CloseHandle(handle);
        return win32Error(ERROR_TOO_MANY_OPEN_FILES);
    }
    return {};
}

// Handles are the process's, whatever the thread: a duplicate of the holder's
// handle is the same open file.
std::error_code InputFile::reference(OpenFileReference& reference) const {
    const HANDLE handle = osHandle(handle_);
    reference.holder = 0;
    reference.handle = reinterpret_cast<std::intptr_t>(handle);
    return describeHandle(handle, nullptr, reference.identity);
}

std::error_code InputFile::reopen(const OpenFileReference& reference) {
    close();
    HANDLE copy = nullptr;
    const HANDLE process = ::GetCurrentProcess();
    if (!::DuplicateHandle(process, reinterpret_cast<HANDLE>(reference.handle), process, &copy, 0,
                           FALSE, DUPLICATE_SAME_ACCESS)) {
        return lastError();
    }
    FileIdentity identity;
    if (std::error_code error = describeHandle(copy, nullptr, identity)) {
        ::CloseHandle(copy);
        return error;
    }
    if (!(identity == reference.identity)) {
        ::CloseHandle(copy);
        return win32Error(ERROR_FILE_INVALID);
    }
    handle_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_RDONLY | _O_BINARY);
    if (handle_ < 0) {
        ::CloseHandle(copy);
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

std::error_code createNewFile(const std::string& path, std::FILE*& stream) {
    stream = nullptr;
    HANDLE handle = ::CreateFileW(systemPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return lastError();
    const int descriptor =
        ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (descriptor < 0) {
        ::CloseHandle(handle);
        return win32Error(ERROR_TOO_MANY_OPEN_FILES);
    }
    stream = ::_fdopen(descriptor, "wb");
    if (stream == nullptr) {
        ::_close(descriptor);  // closes the handle too
        return win32Error(ERROR_TOO_MANY_OPEN_FILES);
    }
    return {};
}

// Opened with no sharing, the file can be neither opened nor deleted by
// anyone else while its writer holds it.
std::error_code createPrivateFile(const std::string& path, std::FILE*& stream) {
    return createNewFile(path, stream);
}

// Opened without sharing: other appenders wait their turn (a few tries).
std::error_code appendToPrivateFile(const std::string& path, std::string_view bytes) {
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 50; ++attempt) {
        file = ::CreateFileW(systemPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_SHARING_VIOLATION) break;
        ::Sleep(20);
    }
    if (file == INVALID_HANDLE_VALUE) return lastError();
    LARGE_INTEGER end{};
    std::error_code error;
    if (!::GetFileSizeEx(file, &end) || !::SetFilePointerEx(file, end, nullptr, FILE_BEGIN)) {
        error = lastError();
    }
    for (std::size_t done = 0; !error && done < bytes.size();) {
        const DWORD piece =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD wrote = 0;
        if (!::WriteFile(file, bytes.data() + done, piece, &wrote, nullptr) || wrote == 0) {
            error = lastError();
            if (!error) error = std::make_error_code(std::errc::io_error);
            (void)::SetFilePointerEx(file, end, nullptr, FILE_BEGIN);
            (void)::SetEndOfFile(file);
        }
        done += wrote;
    }
    ::CloseHandle(file);
    return error;
}

// DeleteFile fails on a file its writer still holds without sharing.
bool removeAbandoned(const std::string& path, std::int64_t beforeNs) {
    FileStamp stamp;
    if (stampByPath(path, stamp) || !stamp.regular || stamp.modifiedNs >= beforeNs) return false;
    return ::DeleteFileW(systemPath(path).c_str()) != 0;
}

std::error_code ownedByAnotherUser(const std::string& /*path*/, bool& another) {
    another = false;
    return {};
}

// Unlike rename here, MoveFileEx replaces the file there, as one rename of
// the directory entry on NTFS.
std::error_code replaceFile(const std::string& from, const std::string& to) {
    if (!::MoveFileExW(systemPath(from).c_str(), systemPath(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING)) {
        return lastError();
    }
    return {};
}

std::error_code removeFile(const std::string& path) {
    if (!::DeleteFileW(systemPath(path).c_str())) return lastError();
    return {};
}

}  // namespace trawler
