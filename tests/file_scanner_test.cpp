/*
 * Checks that scanning a file in chunks gives the same yes or no as searching its whole contents.
 * The fixture writes the contents to a temporary file and runs a matcher over it through a scanner
 * whose chunk may be smaller than the pattern, so matches straddle reads. Further tests cover
 * paths passed over in silence and a path that fails with a warning.
 */
#include "search/file_scanner.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "search/diagnostics.h"
#include "search/matcher.h"
#include "test_support.h"

namespace {

class FileScannerTest : public ::testing::Test {
protected:
    bool contains(std::string_view pattern, std::string_view contents, std::size_t chunk) {
        const std::string path = tree_.file("f", contents);
        const Matcher matcher(pattern);
        FileScanner scanner(matcher, diagnostics_, chunk);
        return scanner.contains(path);
    }

    TempTree tree_;
    std::ostringstream messages_;
    // Declared after messages_, because members are built in declaration order and this one takes
    // the stream.
    Diagnostics diagnostics_{messages_};
};

// Every placement of the pattern relative to every chunk boundary.
TEST_F(FileScannerTest, FindsMatchesAtEveryOffsetForEveryChunkSize) {
    for (const std::string& pattern : {std::string("q"), std::string("xyz"),
                                      std::string("\0\xff\0", 3), std::string(9, 'k') + "j"}) {
        for (std::size_t chunk = 1; chunk <= 12; ++chunk) {
            // The last start leaves the match flush with the end of the file. The 10-byte pattern
            // runs from 0 to 20, and with chunks under 10 bytes it never fits in one.
            for (std::size_t at = 0; at + pattern.size() <= 30; ++at) {
                std::string contents(30, '.');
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

TEST_F(FileScannerTest, PatternLongerThanChunkAndFile) {
    std::mt19937 random(7);
    std::string pattern(5000, '\0');
    for (char& c : pattern) c = static_cast<char>(random());
    // The pattern fills bytes 3333 to 8332, so the cut at 8000 below loses its last 333.
    const std::string contents = std::string(3333, '\xff') + pattern + "tail";
    EXPECT_TRUE(contains(pattern, contents, 64));
    EXPECT_TRUE(contains(pattern, pattern, 7));                   // the whole file
    EXPECT_FALSE(contains(pattern, pattern.substr(1), 7));        // shorter than the pattern
    EXPECT_FALSE(contains(pattern, contents.substr(0, 8000), 64));  // cut before its end
}

TEST_F(FileScannerTest, NonRegularFilesAreNotRead) {
    const Matcher matcher("x");
    FileScanner scanner(matcher, diagnostics_);
    // Would block forever if opened for reading the ordinary way.
    EXPECT_FALSE(scanner.contains(tree_.fifo("pipe")));
    EXPECT_FALSE(scanner.contains("/dev/zero"));
    EXPECT_EQ(messages_.str(), "");
}

TEST_F(FileScannerTest, UnreadableFileIsEmptyAndWarned) {
    const Matcher matcher("x");
    FileScanner scanner(matcher, diagnostics_);
    const std::string missing = tree_.path("missing");
    EXPECT_FALSE(scanner.contains(missing));
    EXPECT_EQ(messages_.str(), "trawler: " + missing + ": No such file or directory\n");

    // An empty pattern is contained in anything, so the answer is true even where nothing can be
    // read.
    const Matcher empty("");
    FileScanner always(empty, diagnostics_);
    EXPECT_TRUE(always.contains(missing));
}

}  // namespace
