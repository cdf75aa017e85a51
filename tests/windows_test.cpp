// Windows-only cases: names the ANSI code page cannot show, names Win32 takes
// for devices, paths beyond MAX_PATH and beyond the long-path limit, files
// locked by another process, a directory link loop, a very large directory.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "search/system/platform.h"
#include "test_support.h"

namespace trawler {

namespace {

namespace stdfs = std::filesystem;

// Creates a file by path text (UTF-8 here) through the long form.
void createFile(const std::string& path, std::string_view contents) {
    HANDLE file = ::CreateFileW(systemPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + path);
    DWORD written = 0;
    ::WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr);
    ::CloseHandle(file);
}

void createDir(const std::string& path) {
    if (!::CreateDirectoryW(systemPath(path).c_str(), nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
        throw std::runtime_error("cannot create " + path);
    }
}

// Removes what it was given through the long form, last first, since
// std::filesystem would open aux.h or com1.c as the device (and wait on it)
// and cannot reach past MAX_PATH.
class LongFormCleanup {
  public:
    LongFormCleanup() = default;
    ~LongFormCleanup() {
        for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
            const std::wstring path = systemPath(*it);
            if (!::DeleteFileW(path.c_str())) ::RemoveDirectoryW(path.c_str());
        }
    }
    LongFormCleanup(const LongFormCleanup&) = delete;
    LongFormCleanup& operator=(const LongFormCleanup&) = delete;
    void add(const std::string& path) { paths_.push_back(path); }

  private:
    std::vector<std::string> paths_;
};

// The results file's path lines, sorted; checks the count line.
std::vector<std::string> sortedResults(const std::string& resultsFile) {
    std::vector<std::string> paths = resultPaths(resultsFile);
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string shown(const std::string& path) {
    std::string text;
    showPath(path, text);
    return text;
}

// Unicode and emoji names, a 30-level path beyond MAX_PATH, and names that
// Win32 takes for devices (or trims): every one is a real file, found and
// listed; only names the code page cannot show exactly are warned about.
TEST(Windows, EveryNameReachesItsFile) {
    TempTree tree;
    const std::string t = tree.dir("t");
    LongFormCleanup cleanup;
    std::vector<std::string> files = {t + "\\plain.txt",
                                      t + "\\\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87.txt",
                                      t + "\\emoji\xF0\x9F\x98\x80.txt"};
    std::string deep = t;
    for (int level = 1; level <= 30; ++level) {
        deep += "\\directory_level_" + std::to_string(level);
        createDir(deep);
        cleanup.add(deep);
    }
    files.push_back(deep + "\\deep.txt");
    ASSERT_GT(files.back().size(), std::size_t{MAX_PATH});
    for (const char* device :
         {"aux.h", "con.txt", "nul", "com1.c", "lpt1", "trailing.", "space "}) {
        files.push_back(t + "\\" + device);
    }
    std::set<std::string> expected;
    std::set<std::string> warned;
    for (const std::string& file : files) {
        createFile(file, "a needle here");
        cleanup.add(file);
        expected.insert(shown(file));
        std::string text;
        if (!showPath(file, text)) {
            warned.insert("trawler: " + text +
                          ": name cannot be shown exactly in the ANSI code page");
        }
    }
    createFile(t + "\\\xD0\xB4\xD1\x80\xD1\x83\xD0\xB3\xD0\xBE\xD0\xB9.txt", "no match");

    const RunResult run = runTrawler({"-p", t, "-is", "needle", "-o", tree.path("r.txt")});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> listed = sortedResults(tree.path("r.txt"));
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
    EXPECT_EQ(listed.size(), files.size());
    const std::vector<std::string> err = splitLines(run.err);
    EXPECT_EQ(std::set<std::string>(err.begin(), err.end()), warned) << run.err;
    EXPECT_EQ(err.size(), warned.size()) << run.err;

    // The root given in the long form, and as a path beyond MAX_PATH.
    const RunResult longForm =
        runTrawler({"-p", "\\\\?\\" + deep, "-is", "needle", "-o", tree.path("deep.txt")});
    EXPECT_EQ(longForm.status, 0) << longForm.err;
    EXPECT_EQ(readFile(tree.path("deep.txt")), expectedResults({files[3]}));
    EXPECT_EQ(runTrawler({"-p", deep, "-is", "needle", "-o", tree.path("deep.txt")}).status, 0);
    EXPECT_EQ(readFile(tree.path("deep.txt")), expectedResults({files[3]}));
}

// The long form of every kind of path: names ending in a dot or a space are
// kept whole wherever "." and ".." are resolved, relative paths are joined to
// the current directory, and forms with no shorter spelling are left alone.
TEST(Windows, SystemPathKeepsEveryNameWhole) {
    wchar_t current[MAX_PATH];
    const DWORD length = ::GetCurrentDirectoryW(MAX_PATH, current);
    ASSERT_GT(length, 0u);
    std::wstring here(current, length);
    if (here.back() != L'\\') here.push_back(L'\\');
    const struct {
        std::string text;
        std::wstring expected;
    } cases[] = {
        {"C:\\a\\dir.", L"\\\\?\\C:\\a\\dir."},
        {"C:/a/sp ", L"\\\\?\\C:\\a\\sp "},
        {"C:\\a\\dir.\\..\\sp ", L"\\\\?\\C:\\a\\sp "},
        {"C:\\a\\.\\b.\\\\c ", L"\\\\?\\C:\\a\\b.\\c "},
        {"C:\\..\\x", L"\\\\?\\C:\\x"},
        {"C:\\", L"\\\\?\\C:\\"},
        {"\\\\server\\share\\d.\\..\\f.", L"\\\\?\\UNC\\server\\share\\f."},
        {"\\\\server\\share\\f", L"\\\\?\\UNC\\server\\share\\f"},
        {"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},  // taken as it stands
        {"\\\\.\\COM1", L"\\\\.\\COM1"},
        {"NUL", L"\\\\.\\NUL"},                // a device where Win32 takes the name for one
        {"C:\\a\\nul", L"\\\\?\\C:\\a\\nul"},  // a file where the name is whole
        {"dir.", L"\\\\?\\" + here + L"dir."},
        {"sp ", L"\\\\?\\" + here + L"sp "},
        {"a\\..\\b.", L"\\\\?\\" + here + L"b."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(systemPath(c.text), c.expected) << c.text;
    }
    // The prefix dropped where a shorter spelling exists, kept where not.
    EXPECT_EQ(pathTextFromArgument("\\\\?\\C:\\a"), "C:\\a");
    EXPECT_EQ(pathTextFromArgument("\\\\?\\UNC\\s\\h"), "\\\\s\\h");
    EXPECT_EQ(pathTextFromArgument("\\\\?\\Volume{x}\\d"), "\\\\?\\Volume{x}\\d");
}

// A root is named as the disk spells it, whatever spelling reaches it.
TEST(Windows, FinalPathSpellsTheNameAsStored) {
    TempTree tree;
    LongFormCleanup cleanup;
    const std::string mixed = tree.dir("MixedCase");
    const std::string dotted = tree.root() + "\\dir.";
    createDir(dotted);
    cleanup.add(dotted);
    std::string lower = mixed;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string final;
    ASSERT_FALSE(canonicalPath(lower, final));
    EXPECT_EQ(final, mixed);
    ASSERT_FALSE(canonicalPath(dotted, final));
    EXPECT_EQ(final, dotted);
    ASSERT_FALSE(canonicalPath("\\\\?\\" + dotted, final));
    EXPECT_EQ(final, dotted);
    EXPECT_TRUE(canonicalPath(tree.root() + "\\missing", final));
}

// A file another process holds open without sharing: one warning, the rest found.
TEST(Windows, FileLockedWithoutSharing) {
    TempTree tree;
    const std::string found = tree.file("t/a.txt", "needle");
    const std::string locked = tree.file("t/locked.txt", "needle");
    HANDLE hold = ::CreateFileW(systemPath(locked).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(hold, INVALID_HANDLE_VALUE);
    const RunResult run = runTrawler({"-p", tree.path("t"), "-is", "needle", "-o", tree.path("r")});
    ::CloseHandle(hold);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(readFile(tree.path("r")), expectedResults({found}));
    const std::vector<std::string> err = splitLines(run.err);
    ASSERT_EQ(err.size(), 1u) << run.err;
    EXPECT_EQ(err[0].rfind("trawler: " + locked + ": ", 0), 0u) << run.err;
}

// A directory link back to an ancestor is warned about once and not entered
// again; the file is found once. Wine cannot make links from inside, so
// scripts/build-windows makes this tree on the Unix side and names its top in
// TRAWLER_TEST_LINKS (loop\t\a\f holding "needle", loop\t\a\up leading to ..).
TEST(Windows, DirectoryLinkLoop) {
    TempTree tree;
    std::string t;
    if (const char* prepared = std::getenv("TRAWLER_TEST_LINKS")) {
        t = std::string(prepared) + "\\loop\\t";
    } else {
        tree.file("t/a/f", "needle");
        try {
            tree.link("..", "t/a/up");
        } catch (const std::exception& e) {
            GTEST_SKIP() << "cannot create a directory link here: " << e.what();
        }
        t = tree.path("t");
    }
    const RunResult run =
        runTrawler({"-p", t, "-is", "needle", "-o", tree.path("r")}, {.timeoutSeconds = 60});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(readFile(tree.path("r")), expectedResults({t + "\\a\\f"}));
    EXPECT_EQ(run.err, "trawler: " + t + "\\a\\up: file system loop: it is the directory " + t +
                           " again" + kLineEnd);
}

// 100,000 entries in one directory: each listed once, the matching ones found.
// Wine looks a new name up case-insensitively by reading the whole directory,
// so making them here takes quadratic time there; scripts/build-windows makes
// them beforehand and names the directory in TRAWLER_TEST_LARGE_DIR (f0 to
// f99999, every tenth holding "needle").
TEST(Windows, HundredThousandEntries) {
    TempTree tree;
    constexpr int kEntries = 100'000;
    std::string dir;
    if (const char* prepared = std::getenv("TRAWLER_TEST_LARGE_DIR")) {
        dir = prepared;
    } else {
        dir = tree.dir("t");
        for (int i = 0; i < kEntries; ++i) {
            createFile(dir + "\\f" + std::to_string(i), i % 10 == 0 ? "needle" : "");
        }
    }
    std::vector<std::string> matching;
    for (int i = 0; i < kEntries; i += 10) matching.push_back(dir + "\\f" + std::to_string(i));
    std::sort(matching.begin(), matching.end());
    const RunResult run =
        runTrawler({"-p", dir, "-is", "needle", "-o", tree.path("r")}, {.timeoutSeconds = 300});
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
    EXPECT_TRUE(run.err.empty()) << run.err.substr(0, 2000);
    EXPECT_EQ(sortedResults(tree.path("r")), matching);
    const RunResult all = runTrawler({"-p", dir, "-o", tree.path("r")}, {.timeoutSeconds = 300});
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(sortedResults(tree.path("r")).size(), std::size_t{kEntries});
}

// NtCreateFile relative to an open directory reaches below the 32,767-character
// limit of a whole path, as another program could have.
class RelativeTree {
  public:
    using NtCreateFileFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES,
                                            PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG, ULONG, ULONG,
                                            ULONG, PVOID, ULONG);
    RelativeTree()
        : create_(reinterpret_cast<NtCreateFileFn>(reinterpret_cast<void*>(
              ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtCreateFile")))) {}
    ~RelativeTree() {
        // Deepest first: each object is closed, then opened again by its name
        // to be deleted as it closes. Nothing holds delete access during the
        // run, which the listing's own opens would not share.
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            ::CloseHandle(it->handle);
            HANDLE doomed = nullptr;
            constexpr ULONG kDeleteOnClose = 0x1000;
            if (open(&doomed, it->parent, it->name, DELETE | SYNCHRONIZE, kOpenExisting,
                     kDeleteOnClose) >= 0) {
                ::CloseHandle(doomed);
            }
        }
    }
    RelativeTree(const RelativeTree&) = delete;
    RelativeTree& operator=(const RelativeTree&) = delete;

    // Creates name in the directory at (or the top when null); kept open until the end.
    HANDLE create(HANDLE at, const std::wstring& name, bool directory, std::string_view contents) {
        constexpr ULONG kDirectoryFile = 1, kNonDirectoryFile = 0x40;
        HANDLE handle = nullptr;
        const NTSTATUS result =
            open(&handle, at, name,
                 (directory ? FILE_LIST_DIRECTORY | FILE_TRAVERSE : GENERIC_WRITE) | SYNCHRONIZE,
                 kOpenIf, directory ? kDirectoryFile : kNonDirectoryFile);
        if (result < 0) throw std::runtime_error("NtCreateFile failed: " + std::to_string(result));
        if (!contents.empty()) {
            DWORD written = 0;
            ::WriteFile(handle, contents.data(), static_cast<DWORD>(contents.size()), &written,
                        nullptr);
        }
        made_.push_back({handle, at, name});
        return handle;
    }

  private:
    static constexpr ULONG kOpenExisting = 1, kOpenIf = 3;
    struct Made {
        HANDLE handle;
        HANDLE parent;
        std::wstring name;
    };

    NTSTATUS open(HANDLE* handle, HANDLE at, const std::wstring& name, ACCESS_MASK access,
                  ULONG disposition, ULONG options) const {
        UNICODE_STRING text{static_cast<USHORT>(name.size() * 2),
                            static_cast<USHORT>(name.size() * 2),
                            const_cast<wchar_t*>(name.c_str())};
        OBJECT_ATTRIBUTES attributes{sizeof attributes,    at,      &text,
                                     OBJ_CASE_INSENSITIVE, nullptr, nullptr};
        IO_STATUS_BLOCK status{};
        constexpr ULONG kSynchronousIo = 0x20;
        return create_(handle, access, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                       options | kSynchronousIo, nullptr, 0);
    }

  private:
    NtCreateFileFn create_;
    std::vector<Made> made_;
};

// A chain of directories whose paths pass 32,767 characters: the files are
// found from the top down as far as the system opens whole paths (32,767
// characters on Windows; under Wine the host's 4,096 bytes), the rest are
// warned about, and the run completes.
TEST(Windows, PathsBeyondTheLongPathLimit) {
    TempTree tree;
    const std::string top = tree.dir("t");
    RelativeTree chain;
    const std::wstring component(200, L'n');
    HANDLE dir = chain.create(nullptr, L"\\??\\" + stdfs::path(top).wstring(), true, "");
    std::string path = top;
    std::vector<std::string> files;  // from the top down
    for (int level = 0; level < 170; ++level) {
        dir = chain.create(dir, component, true, "");
        path.push_back('\\');
        path.append(component.size(), 'n');
        chain.create(dir, L"f", false, "needle");
        files.push_back(path + "\\f");
    }
    ASSERT_GT(files.back().size(), 32'767u);
    const RunResult run =
        runTrawler({"-p", top, "-is", "needle", "-o", tree.path("r")}, {.timeoutSeconds = 300});
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
    const std::vector<std::string> listed = sortedResults(tree.path("r"));
    std::size_t reached = 0;
    while (reached < files.size() &&
           std::binary_search(listed.begin(), listed.end(), files[reached])) {
        ++reached;
    }
    EXPECT_EQ(listed.size(), reached) << "a file found below one that was not";
    EXPECT_GE(reached, 18u) << "not even 4,096 characters deep";
    for (std::size_t i = reached; i < files.size(); ++i) {
        EXPECT_GT(files[i].size(), 4'000u);
    }
    EXPECT_LT(reached, files.size());
    EXPECT_FALSE(run.err.empty()) << "the files out of reach were not warned about";
    for (const std::string& line : splitLines(run.err)) {
        EXPECT_EQ(line.rfind("trawler: " + top + "\\", 0), 0u) << line.substr(0, 300);
    }
}

}  // namespace

}  // namespace trawler

#endif  // _WIN32
