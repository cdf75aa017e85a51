#include "search/match/chunk_scanner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include "search/match/matcher.h"
#include "test_support.h"

namespace trawler {

namespace {

// Whether any pattern of the set occurs in contents, the naive way.
bool modelContains(const PatternSet& set, std::string_view contents) {
    auto fold = [&](char c) {
        return set.ignoreCase && c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
    };
    for (const std::string& p : set.patterns) {
        for (std::size_t at = 0; at + p.size() <= contents.size(); ++at) {
            std::size_t i = 0;
            while (i < p.size() && fold(contents[at + i]) == fold(p[i])) ++i;
            if (i == p.size()) return true;
        }
    }
    return false;
}

class FileScannerTest : public ::testing::Test {
  protected:
    bool contains(std::string_view pattern, std::string_view contents, std::size_t chunk) {
        return found(Matcher(pattern), contents, chunk);
    }

    bool containsAny(const PatternSet& set, std::string_view contents, std::size_t chunk) {
        return found(Matcher(set), contents, chunk);
    }

    bool found(const Matcher& matcher, std::string_view contents, std::size_t chunk) {
        const std::string path = tree_.file("f", contents);
        ChunkScanner scanner(matcher, chunk);
        const ScanResult result = scanner.scanPath(path);
        EXPECT_FALSE(result.error) << result.error.message();
        return result.found;
    }

    TempTree tree_;
};

// Every placement of the pattern relative to every chunk boundary, and to
// the window a pattern longer than a chunk is gathered in, moved several times.
TEST_F(FileScannerTest, FindsMatchesAtEveryOffsetForEveryChunkSize) {
    for (const std::string& pattern : {std::string("q"), std::string("xyz"),
                                       std::string("\0\xff\0", 3), std::string(9, 'k') + "j"}) {
        for (std::size_t chunk = 1; chunk <= 12; ++chunk) {
            for (std::size_t at = 0; at + pattern.size() <= 90; ++at) {
                std::string contents(90, '.');
                contents.replace(at, pattern.size(), pattern);
                EXPECT_TRUE(contains(pattern, contents, chunk))
                    << "chunk " << chunk << " at " << at << " pattern size " << pattern.size();
                // One byte short of the pattern anywhere: no match.
                contents[at + pattern.size() - 1] = '.';
                EXPECT_FALSE(contains(pattern, contents, chunk))
                    << "chunk " << chunk << " at " << at << " pattern size " << pattern.size();
            }
        }
    }
}

// A set carries its longest pattern less one byte: each of its patterns,
// short or long, found across every chunk boundary, and a short one found
// in a file shorter than the longest.
TEST_F(FileScannerTest, SetsAtEveryOffsetForEveryChunkSize) {
    const PatternSet sets[] = {
        {{"q", "xyzxyzxyz"}},     {{"ab", "abcdefgh", "fgh"}},        {{"bcdefgh", "cd"}},
        {{"Ab", "CDEFGH"}, true}, {{std::string("\0\xff", 2), "zz"}},
    };
    for (const PatternSet& set : sets) {
        for (const std::string& pattern : set.patterns) {
            for (std::size_t chunk = 1; chunk <= 12; ++chunk) {
                for (std::size_t at = 0; at + pattern.size() <= 40; at += 1 + chunk % 3) {
                    std::string contents(40, '.');
                    contents.replace(at, pattern.size(), pattern);
                    if (set.ignoreCase) contents[at] ^= 0x20;
                    EXPECT_TRUE(containsAny(set, contents, chunk))
                        << "chunk " << chunk << " at " << at << " pattern " << pattern;
                    contents[at + pattern.size() - 1] = '.';
                    EXPECT_EQ(containsAny(set, contents, chunk), modelContains(set, contents))
                        << "chunk " << chunk << " at " << at << " pattern " << pattern;
                }
            }
        }
    }
    EXPECT_TRUE(containsAny({{"q", "xyzxyzxyz"}}, "q", 4));
    EXPECT_TRUE(containsAny({{"q", "xyzxyzxyz"}}, "..q", 1));
    EXPECT_FALSE(containsAny({{"q", "xyzxyzxyz"}}, "xyzxyzxy", 3));
    EXPECT_TRUE(containsAny({{"abc", ""}}, "", 4));  // an empty pattern is in every file
}

// Parts of a split file together find exactly the set's matches, whichever
// pattern lies across the boundary.
TEST_F(FileScannerTest, SetRangesTogetherFindEveryMatch) {
    const PatternSet set{{"abcd", "cdefgh", "h"}};
    const Matcher matcher(set);
    for (const std::string& pattern : set.patterns) {
        for (std::size_t at = 0; at + pattern.size() <= 40; ++at) {
            std::string contents(40, '.');
            contents.replace(at, pattern.size(), pattern);
            const std::string path = tree_.file("f", contents);
            InputFile file;
            ASSERT_FALSE(file.open(path, InputFile::Mode::NonBlocking));
            ChunkScanner scanner(matcher, 3);
            for (std::uint64_t split = 0; split <= 40; split += 5) {
                const bool head = scanner.scan(file, 0, split, 40, true).found;
                const bool tail = scanner.scan(file, split, ChunkScanner::kToEnd, 40, true).found;
                // A match starting inside a part is found there; one found
                // in the head's carried bytes starts at most a pattern later.
                EXPECT_TRUE(head || tail) << pattern << " at " << at << ", split " << split;
                EXPECT_TRUE(at >= split || head) << pattern << " at " << at << ", split " << split;
                EXPECT_TRUE(at < split || tail) << pattern << " at " << at << ", split " << split;
                EXPECT_TRUE(at < split + 5 || !head)
                    << pattern << " at " << at << ", split " << split;
            }
        }
    }
}

TEST_F(FileScannerTest, PatternLongerThanChunkAndFile) {
    std::mt19937 random(7);
    std::string pattern(5000, '\0');
    for (char& c : pattern) c = static_cast<char>(random());
    const std::string contents = std::string(3333, '\xff') + pattern + "tail";
    EXPECT_TRUE(contains(pattern, contents, 64));
    EXPECT_TRUE(contains(pattern, pattern, 7));                     // the whole file
    EXPECT_FALSE(contains(pattern, pattern.substr(1), 7));          // shorter than the pattern
    EXPECT_FALSE(contains(pattern, contents.substr(0, 8000), 64));  // cut before its end
}

TEST_F(FileScannerTest, NonRegularFilesAreNotRead) {
    const Matcher matcher("x");
    ChunkScanner scanner(matcher);
    // Would block forever if opened for reading the ordinary way.
#ifdef _WIN32
    // A device, and a pipe whose server never writes: GetFileType tells them apart.
    const std::string pipe =
        "\\\\.\\pipe\\trawler-scanner-" + std::to_string(::GetCurrentProcessId());
    HANDLE server = ::CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096,
                                       4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const std::vector<std::string> paths = {"NUL", pipe};
#else
    const std::vector<std::string> paths = {tree_.fifo("pipe"), "/dev/zero"};
#endif
    for (const std::string& path : paths) {
        const ScanResult result = scanner.scanPath(path);
        EXPECT_FALSE(result.found) << path;
        EXPECT_FALSE(result.error) << path;
    }
#ifdef _WIN32
    ::CloseHandle(server);
#endif
}

TEST_F(FileScannerTest, UnreadableFileIsEmptyWithTheReason) {
    const Matcher matcher("x");
    ChunkScanner scanner(matcher);
    const std::string missing = tree_.path("missing");
    const ScanResult result = scanner.scanPath(missing);
    EXPECT_FALSE(result.found);
    EXPECT_EQ(result.error, std::errc::no_such_file_or_directory);

    const Matcher empty("");
    ChunkScanner always(empty);
    EXPECT_TRUE(always.scanPath(missing).found);
}

// A range scan sees exactly the matches that start inside the range, so
// adjacent ranges together find every match once.
TEST_F(FileScannerTest, RangesFindMatchesStartingInside) {
    const std::string pattern = "abcd";
    for (std::size_t at = 0; at + pattern.size() <= 40; ++at) {
        std::string contents(40, '.');
        contents.replace(at, pattern.size(), pattern);
        const std::string path = tree_.file("f", contents);
        InputFile file;
        ASSERT_FALSE(file.open(path, InputFile::Mode::NonBlocking));
        const Matcher matcher(pattern);
        ChunkScanner scanner(matcher, 3);
        for (std::uint64_t begin = 0; begin < 40; begin += 7) {
            const std::uint64_t end = begin + 7 >= 40 ? ChunkScanner::kToEnd : begin + 7;
            const bool inside = at >= begin && (end == ChunkScanner::kToEnd || at < end);
            EXPECT_EQ(scanner.scan(file, begin, end, 40, true).found, inside)
                << "match at " << at << ", range from " << begin;
        }
        const std::atomic<bool> stop{true};
        EXPECT_FALSE(scanner.scan(file, 0, ChunkScanner::kToEnd, 40, true, &stop).found);
    }
}

// Records each read a scan makes.
class ReadLog final : public ReadObserver {
  public:
    struct Read {
        std::uint64_t offset;
        std::uintptr_t address;
        std::size_t length;
    };
    void bytesRead(std::uint64_t offset, const char* data, std::size_t length) override {
        reads.push_back({offset, reinterpret_cast<std::uintptr_t>(data), length});
    }
    bool wantsWholeFile() const override { return true; }
    std::vector<Read> reads;
};

// A range that starts just before a chunk boundary, as the rest of a file
// after its first chunk does: its later reads start on chunk boundaries, at
// aligned places, and the reads together are the range's bytes, each once.
TEST_F(FileScannerTest, ReadsAfterTheFirstStartOnChunkBoundaries) {
    struct Case {
        std::size_t chunk;
        std::string pattern;
        std::uint64_t begin;
    };
    const Case cases[] = {
        {4096, std::string(20, 'q'), 4096 - 19},  // the rest of a file, as the engine scans it
        {4096, std::string(20, 'q'), 3 * 4096 - 5},
        {4096, std::string(20, 'q'), 4096},  // already on a boundary
        {4096, "q", 100},                    // no carried bytes: read from where it starts
        {4096, std::string(3000, 'q'), 4096 - 2999},
    };
    const std::string contents(5 * 4096 + 123, '.');
    const std::string path = tree_.file("f", contents);
    for (const Case& c : cases) {
        InputFile file;
        ASSERT_FALSE(file.open(path, InputFile::Mode::NonBlocking));
        const Matcher matcher(c.pattern);
        ChunkScanner scanner(matcher, c.chunk);
        ReadLog log;
        scanner.observe(&log);
        const ScanResult result =
            scanner.scan(file, c.begin, ChunkScanner::kToEnd, contents.size(), false);
        EXPECT_FALSE(result.found);
        EXPECT_TRUE(result.reachedEnd);
        ASSERT_FALSE(log.reads.empty());
        std::uint64_t next = c.begin;
        for (std::size_t i = 0; i < log.reads.size(); ++i) {
            const ReadLog::Read& read = log.reads[i];
            EXPECT_EQ(read.offset, next) << "begin " << c.begin << ", read " << i;
            next = read.offset + read.length;
            if (i == 0 || c.pattern.size() == 1) continue;
            EXPECT_EQ(read.offset % c.chunk, 0u) << "begin " << c.begin << ", read " << i;
            EXPECT_EQ(read.address % 64, 0u) << "begin " << c.begin << ", read " << i;
        }
        EXPECT_EQ(next, contents.size()) << "begin " << c.begin;
        EXPECT_EQ(result.bytes, contents.size() - c.begin) << "begin " << c.begin;
    }
}

}  // namespace

}  // namespace trawler
