#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "random_bytes.h"
#include "search/index/gram_summary.h"
#include "search/index/index_file.h"

namespace trawler {

namespace {

// Fed as a scan feeds it: chunks of a given size, each repeating the last
// carry bytes of the one before; told is the size the builder is told at the
// start (SummaryBuilder::kAnySize: none).
std::string summarise(const std::string& file, std::size_t chunk, std::size_t carry, unsigned& log2,
                      bool& kept, std::uint64_t told = SummaryBuilder::kAnySize,
                      SummaryBuilder::Loops loops = SummaryBuilder::Loops::best) {
    SummaryBuilder builder(loops);
    builder.start(true, told);
    std::uint64_t offset = 0;
    while (offset < file.size()) {
        const std::uint64_t from = offset > carry ? offset - carry : 0;
        const std::size_t length = std::min<std::size_t>(chunk, file.size() - from);
        builder.bytesRead(from, file.data() + from, length);
        offset = from + length;
    }
    EXPECT_EQ(builder.seen(), file.size());
    std::string summary;
    kept = builder.finish(summary, log2);
    return summary;
}

// A summary of 2^from bits as the one of 2^to bits it holds: its halves OR-ed.
std::string folded(const std::string& summary, unsigned from, unsigned to) {
    std::string out = summary.substr(0, std::size_t{1} << (to - 3));
    for (std::size_t i = out.size(); i < (std::size_t{1} << (from - 3)); ++i)
        out[i % out.size()] = static_cast<char>(out[i % out.size()] | summary[i]);
    return out;
}

// Only a view of the string's own bytes, so the string must outlive the pointer.
const unsigned char* bytesOf(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The one property the index stands on: what a file holds is never proven absent.
TEST(GramSummaryTest, NothingAFileHoldsIsProvenAbsent) {
    std::mt19937 rng(20);
    struct Case {
        std::size_t size;
        std::string_view alphabet;
        std::size_t chunk;
        std::size_t carry;
        bool sizeTold;  // the builder told the file's size at its start
    };
    const Case cases[] = {
        {0, "ab", 64, 0, false},
        {2, "ab", 64, 0, false},
        {3, "ab", 1, 0, false},
        {1000, "ab", 7, 3, false},
        {5000, "abcdefgh", 64, 10, false},
        {70000, "0123456789abcdef", 4096, 2, false},
        {300000, "etaoinshrdlu \n", 65536, 40, false},
        {200000, "", 65536, 5, false},
        // Sized to the file: fewer than a trigram's bytes, one trigram, read
        // a byte at a time, in pieces about as long as a vector step, in one
        // read, and larger than one read.
        {0, "ab", 64, 0, true},
        {1, "ab", 64, 0, true},
        {2, "ab", 1, 0, true},
        {3, "abc", 64, 0, true},
        {500, "abcdefgh", 1, 0, true},
        {3000, "abcdefghijklmnop", 27, 2, true},
        {3000, "abcdefghijklmnop", 29, 5, true},
        {40000, "etaoinshrdlu \n", 65536, 19, true},
        {300000, "", 65536, 19, true},
        {2000000, "etaoinshrdlu \n{}();", 65536, 2, true},
    };
    for (const Case& c : cases) {
        std::string alphabet(c.alphabet);
        if (alphabet.empty())
            for (int b = 0; b < 256; ++b) alphabet.push_back(static_cast<char>(b));
        const std::string file = randomBytes(rng, c.size, alphabet);
        unsigned log2 = 0;
        bool kept = false;
        const std::string summary = summarise(file, c.chunk, c.carry, log2, kept,
                                              c.sizeTold ? c.size : SummaryBuilder::kAnySize);
        if (!kept) continue;  // proves nothing: never consulted
        EXPECT_EQ(summary.size(), std::size_t{1} << (log2 - 3));
        for (int i = 0; i < 300 && file.size() >= 3; ++i) {
            std::uniform_int_distribution<std::size_t> at(0, file.size() - 3);
            const std::size_t from = at(rng);
            const std::size_t length = std::min<std::size_t>(3 + i % 40, file.size() - from);
            const PatternGrams grams(std::string_view(file).substr(from, length));
            EXPECT_FALSE(grams.absentFrom(bytesOf(summary), log2))
                << c.size << " bytes, at " << from << ", length " << length;
        }
    }
}

// Whatever loops build it and whatever size it was sized for, a summary has
// the bit of exactly the trigrams the file holds: folded to one size, every
// way of building gives the same bits.
TEST(GramSummaryTest, SameBitsWhateverLoopsAndSizing) {
    std::mt19937 rng(11);
    struct Case {
        std::size_t size;
        std::string_view alphabet;
        std::size_t chunk;
    };
    const Case cases[] = {
        {3, "ab", 64},        {4, "abcdefgh", 3},
        {31, "abcdefgh", 64}, {33, "0123456789", 16},
        {1000, "ab", 7},      {20000, "abcdefghijklmnopqrstuvwxyz", 4096},
        {100000, "", 65536},  {700000, "etaoin shrdlu", 65536},
    };
    for (const Case& c : cases) {
        std::string alphabet(c.alphabet);
        if (alphabet.empty())
            for (int b = 0; b < 256; ++b) alphabet.push_back(static_cast<char>(b));
        const std::string file = randomBytes(rng, c.size, alphabet);
        struct Built {
            std::string summary;
            unsigned log2 = 0;
            bool kept = false;
        };
        std::vector<Built> built;
        for (const SummaryBuilder::Loops loops :
             {SummaryBuilder::Loops::best, SummaryBuilder::Loops::portable}) {
            for (const std::uint64_t told : {std::uint64_t{c.size}, SummaryBuilder::kAnySize}) {
                Built b;
                b.summary = summarise(file, c.chunk, 2, b.log2, b.kept, told, loops);
                ASSERT_TRUE(b.kept) << c.size;
                built.push_back(std::move(b));
            }
        }
        unsigned smallest = grams::kMaxBitsLog2;
        for (const Built& b : built) smallest = std::min(smallest, b.log2);
        const std::string expected = folded(built[0].summary, built[0].log2, smallest);
        for (std::size_t i = 1; i < built.size(); ++i)
            EXPECT_EQ(folded(built[i].summary, built[i].log2, smallest), expected)
                << c.size << " bytes, way " << i;
        // Sized to the file, the summary is no larger than sized for any file.
        EXPECT_LE(built[0].log2, built[1].log2) << c.size;
    }
}

// One builder goes from file to file, as a worker's does: whatever the files
// before it left behind (finished, abandoned part way, not wanted, larger or
// smaller), each summary is the one a new builder makes of that file alone.
TEST(GramSummaryTest, ABuilderReusedGivesEachFileItsOwnSummary) {
    std::mt19937 rng(5);
    struct Step {
        std::size_t size;
        std::uint64_t told;
        enum { finished, abandoned, unwanted } end;
    };
    const Step steps[] = {
        {200000, 200000, Step::abandoned},  // leaves many flags set
        {500, 500, Step::finished},         // smaller: must not see them
        {70000, SummaryBuilder::kAnySize, Step::finished},
        {3000, 3000, Step::abandoned},
        {90000, 90000, Step::finished},  // larger than the one abandoned
        {40000, 40000, Step::unwanted},
        {40000, 40000, Step::finished},
        {3, 3, Step::finished},
        {0, 0, Step::finished},
        {1000000, 1000000, Step::abandoned},
        {20000, 20000, Step::finished},
    };
    for (const SummaryBuilder::Loops loops :
         {SummaryBuilder::Loops::best, SummaryBuilder::Loops::portable}) {
        SummaryBuilder reused(loops);
        for (std::size_t i = 0; i < std::size(steps); ++i) {
            const Step& step = steps[i];
            const std::string file = randomBytes(rng, step.size, "etaoin shrdlu{}();\n0123456789");
            reused.start(step.end != Step::unwanted, step.told);
            // An abandoned file is read half way (or not at all), then left.
            const std::size_t read = step.end == Step::abandoned ? file.size() / 2 : file.size();
            for (std::size_t at = 0; at < read; at += 4096)
                reused.bytesRead(at, file.data() + at, std::min<std::size_t>(4096, read - at));
            if (step.end != Step::finished) continue;
            std::string summary;
            unsigned log2 = 0;
            const bool kept = reused.finish(summary, log2);
            unsigned expectedLog2 = 0;
            bool expectedKept = false;
            const std::string expected =
                summarise(file, 4096, 0, expectedLog2, expectedKept, step.told, loops);
            EXPECT_EQ(kept, expectedKept) << "step " << i;
            EXPECT_EQ(log2, expectedLog2) << "step " << i;
            EXPECT_EQ(summary, expected) << "step " << i;
        }
    }
}

// A file that grows past the size its builder was told is not summarised: it
// changed while read.
TEST(GramSummaryTest, FileLongerThanToldIsNotSummarised) {
    const std::string file(5000, 'q');
    for (const std::size_t told : {std::size_t{0}, std::size_t{2}, std::size_t{4999}}) {
        SummaryBuilder builder;
        builder.start(true, told);
        builder.bytesRead(0, file.data(), told);
        EXPECT_TRUE(builder.wantsWholeFile()) << told;
        builder.bytesRead(told, file.data() + told, file.size() - told);
        EXPECT_FALSE(builder.wantsWholeFile()) << told;
        EXPECT_EQ(builder.seen(), 0u) << told;
        std::string out;
        unsigned log2 = 0;
        EXPECT_FALSE(builder.finish(out, log2)) << told;
        EXPECT_TRUE(out.empty());
    }
}

TEST(GramSummaryTest, ProvesAbsenceWhereItCanAndNothingUnseen) {
    std::mt19937 rng(7);
    const std::string file = randomBytes(rng, 20000, "abcdefghijklmnopqrstuvwxyz \n");
    unsigned log2 = 0;
    bool kept = false;
    const std::string summary = summarise(file, 4096, 9, log2, kept);
    ASSERT_TRUE(kept);
    // The file holds only lowercase letters, spaces and newlines, so no trigram of these two
    // patterns occurs in it.
    EXPECT_TRUE(PatternGrams("ABCDEF").absentFrom(bytesOf(summary), log2));
    EXPECT_TRUE(PatternGrams(std::string_view("\0\1\2", 3)).absentFrom(bytesOf(summary), log2));
    EXPECT_FALSE(PatternGrams("ab").usable());  // shorter than a trigram

    // A gap, a file never started, or one not wanted: no summary at all.
    SummaryBuilder gap;
    gap.start(true);
    gap.bytesRead(0, file.data(), 100);
    // Bytes 100 to 199 never arrive. Their trigrams would be missing from a summary, which could
    // then prove absent something the file holds.
    gap.bytesRead(200, file.data() + 200, 100);
    std::string out;
    EXPECT_FALSE(gap.finish(out, log2));
    EXPECT_EQ(gap.seen(), 0u);
    SummaryBuilder unwanted;
    unwanted.start(false);
    unwanted.bytesRead(0, file.data(), 100);
    EXPECT_FALSE(unwanted.wantsWholeFile());
    EXPECT_FALSE(unwanted.finish(out, log2));
    // Started again, nothing of the last file remains.
    gap.start(true);
    gap.bytesRead(0, "xyz", 3);
    ASSERT_TRUE(gap.finish(out, log2));
    EXPECT_FALSE(PatternGrams("xyz").absentFrom(bytesOf(out), log2));
    EXPECT_TRUE(PatternGrams("abc").absentFrom(bytesOf(out), log2));
}

// Bytes nearly all of whose trigrams occur prove nothing and are not kept.
TEST(GramSummaryTest, NearlyFullSummaryIsNotKept) {
    std::mt19937 rng(3);
    std::string alphabet;
    for (int b = 0; b < 256; ++b) alphabet.push_back(static_cast<char>(b));
    const std::string file = randomBytes(rng, 4 << 20, alphabet);
    unsigned log2 = 0;
    // Starts as true, so the false expected below has to come from finish().
    bool kept = true;
    summarise(file, 65536, 2, log2, kept);
    EXPECT_FALSE(kept);
}

std::string encoded(const IndexHeader& header, const std::vector<std::string>& summaries) {
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    IndexWriter writer(f, header, summaries.size());
    // Counts up from 10, so the second entry gets inode 11, which the test below looks for.
    std::uint64_t inode = 10;
    for (const std::string& s : summaries) {
        FileStamp stamp;
        stamp.identity = {7, inode++};
        stamp.size = 1234;
        stamp.modifiedNs = -5;
        stamp.changedNs = 1700000000123456789;
        // Finds the smallest power of two of bits that holds the summary, starting at 8 bits. A
        // summary of 8 bytes gives 6 and one of 16 bytes gives 7.
        unsigned log2 = 3;
        while ((std::size_t{1} << log2) / 8 < s.size()) ++log2;
        writer.entry(stamp, log2);
    }
    // The summaries follow after all the entries, in the same order, so that each one belongs to
    // the entry of its position.
    for (const std::string& s : summaries) writer.summary(s);
    EXPECT_FALSE(writer.finish());
    // The position after the last write is the length of the index, so it has to be taken before
    // rewinding.
    std::string bytes(static_cast<std::size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    return bytes;
}

// The writer sums the bytes in the pieces it writes them in, a load sums
// them at once: every way of cutting them gives the one checksum.
TEST(IndexFileTest, ChecksumIsTheSameWhateverPiecesTheBytesComeIn) {
    std::mt19937 rng(5);
    std::string alphabet;
    for (int b = 0; b < 256; ++b) alphabet.push_back(static_cast<char>(b));
    const std::string bytes = randomBytes(rng, 5000, alphabet);
    for (const std::size_t size : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{33},
                                   std::size_t{4999}, bytes.size()}) {
        const std::string_view whole = std::string_view(bytes).substr(0, size);
        IndexChecksum once;
        once.add(whole);
        for (const std::size_t piece : {1, 3, 8, 13, 40, 1000}) {
            IndexChecksum pieces;
            for (std::size_t at = 0; at < whole.size(); at += piece)
                pieces.add(whole.substr(at, piece));
            EXPECT_EQ(pieces.value(), once.value()) << size << " bytes in pieces of " << piece;
        }
        // Pieces of varying sizes, so that each may begin in any lane.
        IndexChecksum varying;
        std::size_t at = 0;
        for (std::size_t piece = 1; at < whole.size(); at += piece, piece = piece % 71 + 5)
            varying.add(whole.substr(at, piece));
        EXPECT_EQ(varying.value(), once.value()) << size;
    }
    // And any changed byte changes it.
    IndexChecksum original;
    original.add(bytes);
    std::string changed = bytes;
    changed[2500] = static_cast<char>(changed[2500] ^ 1);
    IndexChecksum other;
    other.add(changed);
    EXPECT_NE(other.value(), original.value());
}

TEST(IndexFileTest, ReadsBackWhatWasWrittenAndRefusesEveryDamage) {
    const IndexHeader header{"/some/root", 42};
    const std::string bytes = encoded(header, {std::string(8, '\x5a'), std::string(16, '\x01')});
    IndexHeader read;
    std::vector<IndexEntry> entries;
    // The decoder returns an error text, and an empty one means success.
    ASSERT_EQ(decodeIndex(bytes, read, entries), "");
    EXPECT_EQ(read.root, header.root);
    EXPECT_EQ(read.startNs, 42);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].stamp.identity, (FileIdentity{7, 11}));
    EXPECT_EQ(entries[1].stamp.changedNs, 1700000000123456789);
    // A time before the epoch must keep its sign.
    EXPECT_EQ(entries[0].stamp.modifiedNs, -5);
    EXPECT_EQ(entries[1].bitsLog2, 7);
    // summaryAt is an offset from the start of the whole index, not from the start of the
    // summaries.
    EXPECT_EQ(bytes.substr(entries[1].summaryAt, 16), std::string(16, '\x01'));
    // Every bit flipped, and every length cut short, is refused.
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string damaged = bytes;
            damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
            EXPECT_NE(decodeIndex(damaged, read, entries), "") << "byte " << at << " bit " << bit;
        }
    }
    for (std::size_t size = 0; size < bytes.size(); ++size)
        EXPECT_NE(decodeIndex(bytes.substr(0, size), read, entries), "") << size;
    EXPECT_NE(decodeIndex(bytes + "x", read, entries), "");
    // An empty index is an index.
    EXPECT_EQ(decodeIndex(encoded(header, {}), read, entries), "");
    // The vector held two entries after the first decode, so this also shows that decoding
    // replaces old contents instead of adding to them.
    EXPECT_TRUE(entries.empty());
}

// A large index is verified by blocks on many threads: a change in any block,
// or in the stored checksum, is still refused, and the checksum of the bytes
// fed in pieces of any size is the one of their blocks.
TEST(IndexFileTest, LargeIndexIsVerifiedByBlocksAndRefusesDamageInAnyOfThem) {
    std::mt19937 rng(28);
    std::vector<std::string> summaries;
    summaries.reserve(25);
    for (int i = 0; i < 24; ++i)
        summaries.push_back(randomBytes(rng, std::size_t{1} << 17, "\x01\x80\xff"));
    summaries.push_back(std::string(8, '\x11'));  // the last block a short one
    const IndexHeader header{"/large/root", 7};
    const std::string bytes = encoded(header, summaries);
    const std::size_t block = IndexChecksum::kBlock;
    ASSERT_GT(bytes.size(), 12 * block);
    IndexHeader read;
    std::vector<IndexEntry> entries;
    ASSERT_EQ(decodeIndex(bytes, read, entries), "");
    ASSERT_EQ(entries.size(), summaries.size());
    EXPECT_EQ(bytes.substr(entries[3].summaryAt, summaries[3].size()), summaries[3]);

    const std::string_view summed = std::string_view(bytes).substr(0, bytes.size() - 8);
    std::vector<std::uint64_t> sums;
    for (std::size_t at = 0; at < summed.size(); at += block)
        sums.push_back(IndexChecksum::ofBlock(summed.substr(at, block)));
    for (const std::size_t piece : {std::size_t{1} << 20, block, std::size_t{4093}}) {
        IndexChecksum pieces;
        for (std::size_t at = 0; at < summed.size(); at += piece)
            pieces.add(summed.substr(at, piece));
        EXPECT_EQ(pieces.value(), IndexChecksum::ofBlockSums(sums)) << piece;
    }

    std::vector<std::size_t> damaged;
    for (std::size_t at = block / 2; at < summed.size(); at += block) damaged.push_back(at);
    damaged.push_back(summed.size() - 1);
    damaged.push_back(bytes.size() - 3);  // the stored checksum
    for (const std::size_t at : damaged) {
        std::string changed = bytes;
        changed[at] = static_cast<char>(changed[at] ^ 0x04);
        const std::string why = decodeIndex(changed, read, entries);
        EXPECT_NE(why.find("checksum"), std::string::npos) << "byte " << at << ": " << why;
        EXPECT_TRUE(entries.empty());
    }
    // Two blocks swapped: every word is there, but not in its place.
    std::string swapped = bytes;
    std::swap_ranges(swapped.begin() + 4 * block, swapped.begin() + 5 * block,
                     swapped.begin() + 6 * block);
    EXPECT_NE(decodeIndex(swapped, read, entries), "");
}

}  // namespace

}  // namespace trawler
