#pragma once

// How path text is put together and taken apart, for POSIX paths and for
// Windows paths alike: the one place that knows separators, roots and the
// long (\\?\) form. Pure text rules, asking the system nothing, so that both
// styles are exercised on any machine; the callers pass kNativeStyle.

#include <cstddef>
#include <string>
#include <string_view>

namespace trawler {

enum class PathStyle {
    posix,    // names behind '/'
    windows,  // names behind '\' or '/'; drives, shares, the long form
};

#ifdef _WIN32
inline constexpr PathStyle kNativeStyle = PathStyle::windows;
#else
inline constexpr PathStyle kNativeStyle = PathStyle::posix;
#endif

// The separator the style writes between names: '/' or '\'.
constexpr char preferredSeparator(PathStyle style) {
    return style == PathStyle::windows ? '\\' : '/';
}

// Whether c separates names: '/' in both styles, '\' as well on Windows.
constexpr bool isSeparator(char c, PathStyle style) {
    return c == '/' || (style == PathStyle::windows && c == '\\');
}

// What a path's beginning says about where it starts.
enum class RootKind {
    none,           // relative to the current directory: "a/b", "a\b"
    absolute,       // "/", "C:\", "\\server\share\"
    driveRelative,  // "Z:x": relative to drive Z's own current directory
    rootRelative,   // "\x": below the root of the current drive
    longForm,       // "\\?\C:\", "\\?\UNC\server\share\": the system takes it literally
    systemOnly,     // "\\.\COM1", a share with no name: the system's to interpret
};

struct PathRoot {
    RootKind kind = RootKind::none;
    std::size_t length = 0;  // the characters of the root, its separator included
};

// The root that path begins with. POSIX: every leading '/' (Linux takes "//"
// as "/"). Windows: a drive with or without its separator, a share through the
// separator after its name, the long form through its drive or share.
PathRoot pathRoot(std::string_view path, PathStyle style = kNativeStyle);

// Whether path ends in a separator (a root such as "/" or "C:\" does).
bool endsInSeparator(std::string_view path, PathStyle style = kNativeStyle);

// Appends name to a directory's path behind the style's separator, unless the
// path ends in a separator already or is a drive alone ("Z:" + "x" is "Z:x",
// the drive's current directory, not its root). An empty path gets the
// separator: the name is then the root's.
void appendName(std::string& path, std::string_view name, PathStyle style = kNativeStyle);

// The last name of path, trailing separators ignored: "b" for "a/b/"; empty
// for a root alone ("/", "C:\", "Z:", "\\server\share").
std::string_view lastName(std::string_view path, PathStyle style = kNativeStyle);

// Whether a name past the root is "." or "..".
bool hasDotName(std::string_view path, PathStyle style = kNativeStyle);

// The path with "." and empty names dropped and each ".." taking away the name
// before it, without asking the system, as Windows resolves paths (on POSIX a
// ".." after a link leads elsewhere: for Windows paths and tests). A ".." at
// an absolute root stays there; one with nothing before it in a relative path
// is kept. Names are kept whole: a trailing dot or space is part of a name
// (Win32 would trim it and so reach another file). A trailing separator is
// kept, since it says the path names a directory. Separators become the
// style's own; the long form and systemOnly paths are given back unchanged.
std::string lexicallyNormal(std::string_view path, PathStyle style = kNativeStyle);

// Windows: the long form of an absolute path ("C:\x" as "\\?\C:\x", "\\s\h\x"
// as "\\?\UNC\s\h\x"), and back again where a shorter spelling exists. Other
// paths, and every POSIX path, are given back unchanged.
std::string toLongForm(std::string_view path, PathStyle style = kNativeStyle);
std::string withoutLongPrefix(std::string_view path, PathStyle style = kNativeStyle);

// What the last name of a path to be created stands for besides a file. On
// Windows a device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, CONIN$,
// CONOUT$, in any case, with any extension and in any folder) opens the
// device, and a name ending in a dot or a space is trimmed by Win32, so that
// the file made is one that Windows' own tools cannot open. POSIX: a file.
struct NameMeaning {
    enum class Kind { file, nullDevice, device, trimmed };
    Kind kind = Kind::file;
    std::string device;  // the device's name in capitals, for nullDevice and device
};
NameMeaning nameMeaning(std::string_view path, PathStyle style = kNativeStyle);

}  // namespace trawler
