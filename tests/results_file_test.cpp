#include "search/output/results_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace trawler {

namespace {

// The pieces firstWrite cuts batch into, written from offset on.
std::vector<std::string_view> pieces(std::string_view batch, std::uint64_t offset,
                                     std::size_t page) {
    std::vector<std::string_view> out;
    while (!batch.empty()) {
        const std::size_t size = ResultsFile::firstWrite(batch, offset, page);
        if (size == 0 || size > batch.size()) {
            ADD_FAILURE() << "a write of " << size << " bytes of " << batch.size();
            break;
        }
        out.push_back(batch.substr(0, size));
        batch.remove_prefix(size);
        offset += size;
    }
    return out;
}

// Whole lines of the given lengths, line end included.
std::string lines(const std::vector<std::size_t>& lengths) {
    std::string text;
    for (const std::size_t length : lengths) text.append(length - 1, 'x').push_back('\n');
    return text;
}

TEST(ResultsFileTest, WritesAreLaidAlongThePages) {
    // Pages of 16 bytes, so each case can be read at a glance.
    const struct {
        const char* what;
        std::vector<std::size_t> lines;
        std::uint64_t offset;
        std::vector<std::size_t> writes;
    } cases[] = {
        {"within one page: one write", {5, 5}, 0, {10}},
        {"up to the boundary exactly", {8, 8}, 0, {16}},
        {"lines before the boundary go alone", {6, 6, 6}, 0, {12, 6}},
        {"a line across the boundary leads the next write", {6, 6, 6, 6, 6}, 0, {12, 18}},
        {"from the middle of a page", {6, 6, 6}, 10, {6, 12}},
        {"a line longer than a page goes with those up to the next boundary", {40, 4, 4}, 0, {48}},
        {"a long line, then lines past the next boundary", {40, 4, 4, 4, 4}, 0, {48, 8}},
        {"one long line from the middle of a page", {30}, 7, {30}},
    };
    for (const auto& c : cases) {
        const std::string batch = lines(c.lines);
        std::vector<std::size_t> sizes;
        for (const std::string_view piece : pieces(batch, c.offset, 16))
            sizes.push_back(piece.size());
        EXPECT_EQ(sizes, c.writes) << c.what;
    }
}

// Random lines at random offsets: the pieces rebuild the batch, each ends a
// line, and a boundary inside a piece lies inside its first line, or inside
// its only line when that line alone spans more than a page.
TEST(ResultsFileTest, EveryPieceEndsALineAndCrossesPagesOnlyInItsFirstLine) {
    std::mt19937 random(7);
    for (const std::size_t page : {std::size_t{16}, std::size_t{4096}}) {
        for (int round = 0; round < 300; ++round) {
            std::vector<std::size_t> lengths(1 + random() % 200);
            for (std::size_t& length : lengths) {
                // Mostly short lines, a few longer than a page.
                length = 1 + (random() % 20 == 0 ? random() % (3 * page) : random() % (page / 2));
            }
            const std::string batch = lines(lengths);
            const std::uint64_t start = random() % (4 * page);
            std::uint64_t offset = start;
            std::string rebuilt;
            for (const std::string_view piece : pieces(batch, start, page)) {
                ASSERT_EQ(piece.back(), '\n');
                const std::uint64_t end = offset + piece.size();
                const std::uint64_t boundary = (offset / page + 1) * page;
                if (boundary < end) {
                    // Nothing ends before the first boundary inside the piece.
                    const std::size_t firstEnd = piece.find('\n');
                    EXPECT_GE(offset + firstEnd + 1, boundary) << "round " << round;
                    // And past the first line, no further boundary is crossed.
                    const std::uint64_t afterFirst = offset + firstEnd + 1;
                    const std::uint64_t next = (afterFirst - 1) / page * page + page;
                    EXPECT_LE(end, next) << "round " << round;
                }
                rebuilt.append(piece);
                offset = end;
            }
            ASSERT_EQ(rebuilt, batch);
        }
    }
}

}  // namespace

}  // namespace trawler
