/*
 * Writes small results files into a temporary tree and checks the summary read back from them: the
 * number of paths, the first and last lines kept, the closing count and whether the text was cut.
 * The rows of one table take the same steps, with a callback collecting the path lines for a
 * second tally.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trawler {

namespace {

// The fault tests judge killed and stopped runs by this summary alone: a cut
// line or a missing count must show, or those tests could not fail.
TEST(TestSupport, SummarizeResultsReadsWholeLinesAndTheCount) {
    const std::string end = kLineEnd;
    std::string many;
    for (int i = 1; i <= 9; ++i) many += "/p" + std::to_string(i) + end;
    const struct {
        const char* name;
        std::string text;
        std::size_t paths;
        std::vector<std::string> first, last;
        std::string count;
        bool whole;
    } cases[] = {
        {"empty", "", 0, {}, {}, "", true},
        {"finished",
         "/a" + end + "/b" + end + "Found: 2" + end,
         2,
         {"/a", "/b"},
         {"/a", "/b"},
         "Found: 2",
         true},
        {"none found", "Found: 0" + end, 0, {}, {}, "Found: 0", true},
        {"stopped", "/a" + end + "/b" + end, 2, {"/a", "/b"}, {"/a", "/b"}, "", true},
        {"cut in a path", "/a" + end + "/b", 1, {"/a"}, {"/a"}, "", false},
        {"cut in the count", "/a" + end + "Found: 1", 1, {"/a"}, {"/a"}, "", false},
        {"window",
         many + "Found: 9" + end,
         9,
         {"/p1", "/p2", "/p3"},
         {"/p7", "/p8", "/p9"},
         "Found: 9",
         true},
#ifdef _WIN32
        {"line end in part", "/a\n/b\r\n", 0, {}, {}, "", false},
#endif
    };
    TempTree tree;
    for (const auto& c : cases) {
        const std::string path = tree.file(c.name, c.text);
        std::vector<std::string> seen;
        // Keeping 3 lines, the nine of "window" give /p1 to /p3 and /p7 to /p9; with two path
        // lines, first and last hold the same pair.
        const ResultsSummary s =
            summarizeResults(path, 3, [&seen](const std::string& line) { seen.push_back(line); });
        EXPECT_EQ(s.paths, c.paths) << c.name;
        EXPECT_EQ(s.first, c.first) << c.name;
        EXPECT_EQ(s.last, c.last) << c.name;
        EXPECT_EQ(s.count, c.count) << c.name;
        EXPECT_EQ(s.whole, c.whole) << c.name;
        EXPECT_EQ(seen.size(), c.paths) << c.name;
        // Whole count lines in the table give the right number, so having one is enough to expect
        // true; "Found: 1" without its line end leaves count empty, hence false.
        EXPECT_EQ(s.counted(), !c.count.empty() && c.whole) << c.name;
    }
}

}  // namespace

}  // namespace trawler
