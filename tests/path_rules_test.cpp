/*
 * Checks how path text is read and rewritten by POSIX and by Windows rules: where the root ends,
 * how names are joined and found, how dot names fold away, how the long form goes on and off, and
 * which Windows names open no plain file. Each test walks a table and passes the row's style to
 * the call, so the rows for both systems run on either one. Nothing passes from one test to the
 * next.
 */
#include "search/system/path_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace trawler {
namespace {

constexpr PathStyle P = PathStyle::posix;
constexpr PathStyle W = PathStyle::windows;

// Gives a failed comparison readable text, since GoogleTest cannot print an enumerator's name by
// itself.
std::string kindName(RootKind kind) {
    switch (kind) {
        case RootKind::none:
            return "none";
        case RootKind::absolute:
            return "absolute";
        case RootKind::driveRelative:
            return "driveRelative";
        case RootKind::rootRelative:
            return "rootRelative";
        case RootKind::longForm:
            return "longForm";
        case RootKind::systemOnly:
            return "systemOnly";
    }
    // Reached only by a value without a case above. Two such values would both become "?" and
    // compare equal, so a new kind needs its own case or a mismatch could pass.
    return "?";
}

TEST(PathRules, RootsOfEachSpelling) {
    struct Case {
        PathStyle style;
        const char* path;
        RootKind kind;
        // Bytes the root takes, with the separator after it if there is one: \\srv\share\a gives 2
        // + 3 + 1 + 5 + 1 = 12, and \\srv\share gives 11.
        std::size_t length;
    };
    const Case cases[] = {
        {P, "a/b", RootKind::none, 0},
        {P, "/a", RootKind::absolute, 1},
        {P, "//a", RootKind::absolute, 2},  // Linux's "//" is its root
        {P, "C:/a", RootKind::none, 0},     // a name on POSIX
        {P, "\\a", RootKind::none, 0},
        {W, "a\\b", RootKind::none, 0},
        {W, "C:\\a", RootKind::absolute, 3},
        {W, "c:/a", RootKind::absolute, 3},
        {W, "Z:x", RootKind::driveRelative, 2},
        {W, "Z:", RootKind::driveRelative, 2},
        {W, "\\a", RootKind::rootRelative, 1},
        {W, "/a", RootKind::rootRelative, 1},
        {W, "\\\\srv\\share\\a", RootKind::absolute, 12},
        {W, "\\\\srv\\share", RootKind::absolute, 11},
        {W, "//srv/share/a", RootKind::absolute, 12},
        {W, "\\\\srv", RootKind::systemOnly, 5},      // no share named
        {W, "\\\\srv\\", RootKind::systemOnly, 6},    // nor here
        {W, "\\\\.\\COM1", RootKind::systemOnly, 8},  // a device
        {W, "\\\\?\\C:\\a", RootKind::longForm, 7},
        {W, "\\\\?\\UNC\\srv\\share\\a", RootKind::longForm, 18},
        {W, "\\\\?\\Volume{x}\\a", RootKind::longForm, 14},
        {W, "1:\\a", RootKind::none, 0},  // no drive letter
    };
    for (const Case& c : cases) {
        const PathRoot root = pathRoot(c.path, c.style);
        EXPECT_EQ(kindName(root.kind), kindName(c.kind)) << c.path;
        EXPECT_EQ(root.length, c.length) << c.path;
    }
}

TEST(PathRules, JoiningANameToADirectory) {
    struct Case {
        PathStyle style;
        const char* dir;
        const char* name;
        const char* joined;
    };
    // A separator goes in only where dir does not already end in one, and those already there keep
    // their spelling. An empty name still adds one. Z: gets none, as Z:\x would name a different
    // place from Z:x.
    const Case cases[] = {
        {P, "/a", "b", "/a/b"},
        {P, "/", "b", "/b"},
        {P, "/a/", "b", "/a/b"},
        {P, "", "b", "/b"},
        {P, "/a\\", "b", "/a\\/b"},  // a backslash is part of a POSIX name
        {P, "/a", "", "/a/"},
        {W, "C:\\a", "b", "C:\\a\\b"},
        {W, "C:\\", "b", "C:\\b"},
        {W, "C:/a/", "b", "C:/a/b"},
        {W, "Z:", "x", "Z:x"},  // the drive's current directory, not its root
        {W, "\\\\srv\\share", "b", "\\\\srv\\share\\b"},
        {W, "\\\\?\\C:\\a", "b", "\\\\?\\C:\\a\\b"},
        {W, "C:\\a", "b\\c", "C:\\a\\b\\c"},
    };
    for (const Case& c : cases) {
        // appendName changes its argument in place, so each row starts from its own copy of dir.
        std::string path = c.dir;
        appendName(path, c.name, c.style);
        EXPECT_EQ(path, c.joined) << c.dir << " + " << c.name;
    }
}

TEST(PathRules, LastNameAndTrailingSeparators) {
    struct Case {
        PathStyle style;
        const char* path;
        const char* last;
        bool endsInSeparator;
    };
    const Case cases[] = {
        {P, "/a/b", "b", false},
        {P, "/a/b/", "b", true},
        {P, "/a/b//", "b", true},
        {P, "b", "b", false},
        {P, "/", "", true},
        {P, "a\\b", "a\\b", false},
        {W, "C:\\a\\b", "b", false},
        {W, "C:\\a/b\\", "b", true},
        {W, "a\\b", "b", false},
        {W, "C:\\", "", true},
        {W, "Z:x", "x", false},
        {W, "Z:", "", false},
        {W, "\\\\srv\\share", "", false},  // the share is the root, no name
        {W, "\\\\srv\\share\\d", "d", false},
        {W, "\\\\?\\C:\\d.", "d.", false},
        {W, "\\\\?\\UNC\\srv\\share\\", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lastName(c.path, c.style), c.last) << c.path;
        EXPECT_EQ(endsInSeparator(c.path, c.style), c.endsInSeparator) << c.path;
    }
}

TEST(PathRules, DotNamesResolvedWithoutTheSystem) {
    struct Case {
        PathStyle style;
        const char* path;
        bool dotted;
        const char* normal;
    };
    // A .. removes the name before it. With no name left it is dropped at a root but kept in a
    // relative path: in a/../../b the first .. cancels a and the second stays, giving ../b.
    // Doubled separators fold into one, so a path can change even where hasDotName is false.
    const Case cases[] = {
        {P, "/a/./b", true, "/a/b"},
        {P, "/a/../b", true, "/b"},
        {P, "/../a", true, "/a"},  // nothing above the root
        {P, "../a", true, "../a"},
        {P, "a/../../b", true, "../b"},
        {P, "a/..", true, "."},
        {P, "/a//b/", false, "/a/b/"},  // a trailing separator says: a directory
        {P, "/a/..b", false, "/a/..b"},
        {W, "C:\\a\\..\\b", true, "C:\\b"},
        {W, "C:/a/./b", true, "C:\\a\\b"},
        {W, "C:\\..\\a", true, "C:\\a"},
        {W, "C:\\a.\\b ", false, "C:\\a.\\b "},  // names kept whole
        {W, "C:\\a\\\\b\\", false, "C:\\a\\b\\"},
        {W, "Z:..\\x", true, "Z:..\\x"},  // above the drive's current directory
        {W, "\\..\\a", true, "\\a"},
        {W, "\\\\srv\\share\\..\\a", true, "\\\\srv\\share\\a"},
        {W, "\\\\?\\C:\\a\\..\\b", true, "\\\\?\\C:\\a\\..\\b"},  // taken literally
        {W, "\\\\.\\COM1", false, "\\\\.\\COM1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hasDotName(c.path, c.style), c.dotted) << c.path;
        EXPECT_EQ(lexicallyNormal(c.path, c.style), c.normal) << c.path;
    }
}

TEST(PathRules, LongFormBothWays) {
    struct Case {
        PathStyle style;
        const char* path;
        const char* longForm;
    };
    // Each absolute Windows path and its long form; the rest stay as they are.
    const Case cases[] = {
        {W, "C:\\a", "\\\\?\\C:\\a"},
        {W, "\\\\srv\\share\\a", "\\\\?\\UNC\\srv\\share\\a"},
        {W, "Z:x", "Z:x"},
        {W, "a\\b", "a\\b"},
        {W, "\\\\.\\COM1", "\\\\.\\COM1"},
        {P, "/a", "/a"},
    };
    // Both directions start from the table's own text, so the second check does not depend on what
    // the first call returned.
    for (const Case& c : cases) {
        EXPECT_EQ(toLongForm(c.path, c.style), c.longForm) << c.path;
        EXPECT_EQ(withoutLongPrefix(c.longForm, c.style), c.path) << c.longForm;
    }
    // Only where a shorter spelling means the same: "C:" alone is no root.
    EXPECT_EQ(withoutLongPrefix("\\\\?\\C:", W), "\\\\?\\C:");
    // Without its prefix this would read Volume{x}\d, a relative path.
    EXPECT_EQ(withoutLongPrefix("\\\\?\\Volume{x}\\d", W), "\\\\?\\Volume{x}\\d");
    EXPECT_EQ(withoutLongPrefix("\\\\?\\C:\\a", P), "\\\\?\\C:\\a");
}

// What a results file's name opens on Windows: a device by any spelling of
// its name, the null device only by NUL alone, a trimmed name; POSIX: files.
TEST(PathRules, NamesThatAreNoFileOnWindows) {
    using Kind = NameMeaning::Kind;
    struct Case {
        PathStyle style;
        const char* path;
        Kind kind;
        // The device's name in capitals and without extension, however the row spells it; empty
        // for files and trimmed names.
        const char* device;
    };
    // The part before the first dot decides: prn.tar.gz is PRN, while a.aux is a file. Port names
    // take a single digit, so com1 is a device and com10 is not; com0 is a file too. A final dot
    // or space gives trimmed, though .. stays a file.
    const Case cases[] = {
        {W, "aux.txt", Kind::device, "AUX"},
        {W, ".\\nul.txt", Kind::device, "NUL"},
        {W, "C:\\out\\Con", Kind::device, "CON"},
        {W, "prn.tar.gz", Kind::device, "PRN"},
        {W, "com1", Kind::device, "COM1"},
        {W, "LPT9.log", Kind::device, "LPT9"},
        {W, "conout$", Kind::device, "CONOUT$"},
        {W, "CONIN$.txt", Kind::device, "CONIN$"},
        {W, "aux .txt", Kind::device, "AUX"},  // Win32 drops the spaces first
        {W, "NUL", Kind::nullDevice, "NUL"},
        {W, "\\\\?\\C:\\d\\nul", Kind::nullDevice, "NUL"},
        {W, "com0", Kind::file, ""},
        {W, "com10", Kind::file, ""},
        {W, "auxiliary.txt", Kind::file, ""},
        {W, "a.aux", Kind::file, ""},
        {W, "r.", Kind::trimmed, ""},
        {W, "d\\r ", Kind::trimmed, ""},
        {W, "..", Kind::file, ""},
        {W, "dir\\", Kind::file, ""},
        {W, "results.txt", Kind::file, ""},
        {P, "aux.txt", Kind::file, ""},
        {P, "nul", Kind::file, ""},
        {P, "r.", Kind::file, ""},
    };
    for (const Case& c : cases) {
        const NameMeaning meaning = nameMeaning(c.path, c.style);
        EXPECT_EQ(meaning.kind, c.kind) << c.path;
        EXPECT_EQ(meaning.device, c.device) << c.path;
    }
}

}  // namespace
}  // namespace trawler
