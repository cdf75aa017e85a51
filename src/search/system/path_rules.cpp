/*
 * Cuts path text into a root and the names behind it, and joins, normalises or classifies paths
 * from those two pieces. pathRoot decides where the names begin, and the joining, splitting,
 * normalising and prefix functions go by the kind or length it gives, so a change to a root's
 * length moves what they take for the first name. No state is kept between calls. Views that are
 * returned point into the caller's text, which must outlive them.
 */
#include "search/system/path_rules.h"

#include <algorithm>
#include <vector>

namespace trawler {

namespace {

constexpr std::string_view kLongPrefix = "\\\\?\\";
// Begins with kLongPrefix as well, so it has to be tested first: otherwise "UNC\" would be taken
// for the whole root and the server for a name.
constexpr std::string_view kLongSharePrefix = "\\\\?\\UNC\\";

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of being read past its end.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Where the name that starts at from ends, and its separator with it: the
// length of a root that ends after that name.
std::size_t pastName(std::string_view path, std::size_t from, PathStyle style) {
    std::size_t at = from;
    while (at < path.size() && !isSeparator(path[at], style)) ++at;
    // A result equal to path.size() tells the caller that nothing follows the name, whether or not
    // a separator closed it.
    return at < path.size() ? at + 1 : at;
}

PathRoot windowsRoot(std::string_view path) {
    constexpr PathStyle style = PathStyle::windows;
    // The long form is spelled with backslashes only; its '/' is a name's.
    if (startsWith(path, kLongSharePrefix)) {
        // In "\\?\UNC\server\share\x" the server starts at 8, its separator is at 14 and the
        // share's at 20, so the root is 21 characters long.
        const std::size_t server = path.find('\\', kLongSharePrefix.size());
        if (server == std::string_view::npos) return {RootKind::longForm, path.size()};
        const std::size_t share = path.find('\\', server + 1);
        return {RootKind::longForm, share == std::string_view::npos ? path.size() : share + 1};
    }
    if (startsWith(path, kLongPrefix)) {
        const std::size_t end = path.find('\\', kLongPrefix.size());
        return {RootKind::longForm, end == std::string_view::npos ? path.size() : end + 1};
    }
    if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':') {
        if (path.size() >= 3 && isSeparator(path[2], style)) return {RootKind::absolute, 3};
        return {RootKind::driveRelative, 2};
    }
    if (path.empty() || !isSeparator(path[0], style)) return {RootKind::none, 0};
    if (path.size() < 2 || !isSeparator(path[1], style)) return {RootKind::rootRelative, 1};
    // Two separators: a device ("\\.\COM1"), or a share "\\server\share".
    if (path.size() >= 4 && (path[2] == '.' || path[2] == '?') && isSeparator(path[3], style)) {
        // A long prefix spelled with '/' ends up here, since the tests above match backslashes
        // only: "//?/C:/x" is systemOnly with a root of 7 characters.
        return {RootKind::systemOnly, pastName(path, 4, style)};
    }
    // For "\\server\share\x" this is 9, and the whole root then ends at 15. "\\server" and
    // "\\server\" both give path.size(): no share follows.
    const std::size_t server = pastName(path, 2, style);
    if (server == 2 || server >= path.size() || isSeparator(path[server], style)) {
        return {RootKind::systemOnly, path.size()};  // no server, or no share named
    }
    return {RootKind::absolute, pastName(path, server, style)};
}

}  // namespace

PathRoot pathRoot(std::string_view path, PathStyle style) {
    if (style == PathStyle::windows) return windowsRoot(path);
    std::size_t slashes = 0;
    while (slashes < path.size() && path[slashes] == '/') ++slashes;
    return {slashes > 0 ? RootKind::absolute : RootKind::none, slashes};
}

bool endsInSeparator(std::string_view path, PathStyle style) {
    return !path.empty() && isSeparator(path.back(), style);
}

void appendName(std::string& path, std::string_view name, PathStyle style) {
    // The size test tells "Z:" from "Z:a", which is drive-relative too but needs the separator:
    // "Z:a\x".
    const bool driveAlone = style == PathStyle::windows &&
                            pathRoot(path, style).kind == RootKind::driveRelative &&
                            path.size() == 2;
    // name must not be a view of path itself, since growing path may move its characters.
    if (!endsInSeparator(path, style) && !driveAlone) path.push_back(preferredSeparator(style));
    path += name;
}

std::string_view lastName(std::string_view path, PathStyle style) {
    const std::size_t root = pathRoot(path, style).length;
    std::size_t end = path.size();
    while (end > root && isSeparator(path[end - 1], style)) --end;
    // Both walks stop at the root, so a share's name is not returned as a last name. For "a/b/"
    // end drops from 4 to 3 and start to 2, which leaves "b".
    std::size_t start = end;
    while (start > root && !isSeparator(path[start - 1], style)) --start;
    return path.substr(start, end - start);
}

namespace {
// The names past the root, in order, empty ones included.
template <typename Visit>
void forEachName(std::string_view rest, PathStyle style, Visit visit) {
    std::size_t start = 0;
    // Goes one step past the last character so that the name after the last separator is visited
    // too: "a//b/" gives "a", "", "b" and "", and an empty rest gives one empty name.
    for (std::size_t at = 0; at <= rest.size(); ++at) {
        if (at == rest.size() || isSeparator(rest[at], style)) {
            visit(rest.substr(start, at - start));
            start = at + 1;
        }
    }
}
}  // namespace

bool hasDotName(std::string_view path, PathStyle style) {
    bool dotted = false;
    // Starting past the root keeps the "." of "\\.\COM1" from counting as a name.
    forEachName(path.substr(pathRoot(path, style).length), style, [&dotted](std::string_view name) {
        dotted = dotted || name == "." || name == "..";
    });
    return dotted;
}

std::string lexicallyNormal(std::string_view path, PathStyle style) {
    const PathRoot root = pathRoot(path, style);
    if (root.kind == RootKind::longForm || root.kind == RootKind::systemOnly) {
        return std::string(path);
    }
    const char separator = preferredSeparator(style);
    // Relative paths keep the ".." that have nothing before them to take away.
    const bool keepsUp = root.kind == RootKind::none || root.kind == RootKind::driveRelative;
    std::vector<std::string_view> names;
    // names is a stack whose first kept entries no later ".." may pop. In "../a/../.." the first
    // ".." is kept, "a" is pushed and popped again, and the last ".." finds only kept names and
    // joins them: "../..".
    std::size_t kept = 0;  // leading ".." names
    forEachName(path.substr(root.length), style, [&](std::string_view name) {
        if (name.empty() || name == ".") return;
        if (name == "..") {
            if (names.size() > kept) {
                names.pop_back();
            } else if (keepsUp) {
                names.push_back(name);
                ++kept;
            }
            return;
        }
        names.push_back(name);
    });
    std::string normal(path.substr(0, root.length));
    for (char& c : normal) {
        if (isSeparator(c, style)) c = separator;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The first name needs no separator: the root before it ends in its own, is empty, or is a
        // bare drive, where "Z:" and "a" must stay "Z:a".
        if (i > 0) normal.push_back(separator);
        normal += names[i];
    }
    if (names.empty() && normal.empty()) return ".";
    // A separator that belongs to the root does not count as trailing, and with no names left none
    // is added: "/a/../" becomes "/", not "//".
    const bool trailing = path.size() > root.length && endsInSeparator(path, style);
    if (trailing && !names.empty()) normal.push_back(separator);
    return normal;
}

std::string toLongForm(std::string_view path, PathStyle style) {
    if (style != PathStyle::windows || pathRoot(path, style).kind != RootKind::absolute) {
        return std::string(path);
    }
    // An absolute Windows path that starts with a separator is a share, whose two leading
    // separators the prefix replaces. The rest is copied as it stands, so '/' and ".." should be
    // resolved beforehand: the system does not interpret them in the long form.
    if (isSeparator(path[0], style)) return std::string(kLongSharePrefix) += path.substr(2);
    return std::string(kLongPrefix) += path;
}

std::string withoutLongPrefix(std::string_view path, PathStyle style) {
    if (style != PathStyle::windows) return std::string(path);
    if (startsWith(path, kLongSharePrefix)) return "\\\\" + std::string(path.substr(8));
    // A drive only with its separator: "\\?\C:" is the drive's root, "C:" is not.
    const std::string_view rest = path.substr(std::min(path.size(), kLongPrefix.size()));
    // Requiring a backslash at rest[2] leaves "\\?\C:/x" alone, because '/' is no separator in the
    // long form. Volume names such as "\\?\Volume{x}\a" have no shorter spelling and stay as well.
    if (startsWith(path, kLongPrefix) && pathRoot(rest, style).kind == RootKind::absolute &&
        rest.size() >= 3 && rest[1] == ':' && rest[2] == '\\') {
        return std::string(rest);
    }
    return std::string(path);
}

NameMeaning nameMeaning(std::string_view path, PathStyle style) {
    NameMeaning meaning;
    if (style != PathStyle::windows) return meaning;
    const std::string_view name = lastName(path, style);
    if (name.empty() || name == "." || name == ".." || endsInSeparator(path, style)) {
        return meaning;
    }
    // The base before the first dot, less the spaces Win32 drops before it.
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    std::string upper;
    for (const char c : base) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    // Exactly one digit from 1 to 9 must follow, so "COM0" and "COM10" are ordinary names.
    const bool numbered = upper.size() == 4 &&
                          (upper.starts_with("COM") || upper.starts_with("LPT")) &&
                          upper[3] >= '1' && upper[3] <= '9';
    if (numbered || upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
        upper == "CONIN$" || upper == "CONOUT$") {
        meaning.device = upper;
        // Only the bare name, in any case, is the null device: "nul" is, while "nul.txt" and "NUL
        // " are reported as a device called NUL.
        meaning.kind = upper == "NUL" && base.size() == name.size() ? NameMeaning::Kind::nullDevice
                                                                    : NameMeaning::Kind::device;
        return meaning;
    }
    // Tested after the devices, so "con." is reported as a device and not as trimmed.
    if (name.back() == '.' || name.back() == ' ') meaning.kind = NameMeaning::Kind::trimmed;
    return meaning;
}

}  // namespace trawler
