#include "search/match/matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "random_bytes.h"

namespace trawler {

namespace {

using Engine = Matcher::Engine;

std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
    switch (info.param) {
        case Engine::best:
            return "best";
        case Engine::avx512:
            return "avx512";
        case Engine::avx2:
            return "avx2";
        case Engine::sse2:
            return "sse2";
        case Engine::scalar:
            return "scalar";
        case Engine::twoWay:
            return "twoWay";
    }
    return "unknown";
}

std::size_t find_in(const Matcher& m, std::string_view hay) {
    return m.find(hay.data(), hay.size());
}

std::size_t reference(std::string_view hay, std::string_view pattern) {
    const std::size_t pos = hay.find(pattern);
    return pos == std::string_view::npos ? Matcher::npos : pos;
}

// ASCII letters in lower case, other bytes as they are.
std::string lower(std::string_view bytes) {
    std::string s(bytes);
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    }
    return s;
}

std::string repeat(std::string_view unit, std::size_t times) {
    std::string s;
    s.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) s += unit;
    return s;
}

const std::string kAllBytes = [] {
    std::string s(256, '\0');
    for (int i = 0; i < 256; ++i) s[i] = static_cast<char>(i);
    return s;
}();

// Every test runs once per search loop, so the SSE2, scalar and Two-Way code
// is exercised even on a machine whose best choice is AVX2.
class MatcherTest : public ::testing::TestWithParam<Engine> {
  protected:
    Matcher make(std::string_view pattern) const { return Matcher(pattern, GetParam()); }
};

TEST_P(MatcherTest, EmptyPatternMatchesAtZero) {
    const Matcher m = make("");
    EXPECT_EQ(m.size(), 0u);
    EXPECT_EQ(m.find(nullptr, 0), 0u);
    EXPECT_EQ(find_in(m, "abc"), 0u);
}

TEST_P(MatcherTest, FixedCases) {
    using namespace std::string_literals;
    struct Case {
        std::string pattern, hay;
        std::size_t want;
    };
    const Case cases[] = {
        {"a", "", Matcher::npos},
        {"ab", "a", Matcher::npos},
        {"abc", "abc", 0},
        {"abc", "xabcabc", 1},
        {"abd", "abcabcab", Matcher::npos},
        {"aab", "aaaaaaaab", 6},
        {"abab", "abaabababab", 3},
        {"\0\0"s, "x\0y\0\0"s, 3},
        {"\xff\x00\xff"s, "\xff\xff\x00\x00\xff\x00\xff"s, 4},
        {"\x80\x7f"s, "\x7f\x80\x7f\x80"s, 1},
        {"needle", std::string(100, 'x') + "needl" + "needle", 105},
        {"needle", std::string(100, 'x') + "needlE", Matcher::npos},
    };
    for (const Case& c : cases) {
        const Matcher m = make(c.pattern);
        EXPECT_EQ(find_in(m, c.hay), c.want) << "pattern size " << c.pattern.size();
    }
}

TEST_P(MatcherTest, AgreesWithReferenceOnSmallAlphabets) {
    std::mt19937 rng(12345);
    const std::string_view alphabets[] = {"ab", std::string_view("\x00\xff", 2), "abc"};
    for (std::string_view alphabet : alphabets) {
        for (int round = 0; round < 3000; ++round) {
            const std::size_t m = 1 + rng() % 40;
            const std::size_t n = rng() % 200;
            std::string hay = randomBytes(rng, n, alphabet);
            std::string pattern = randomBytes(rng, m, alphabet);
            // Patterns cut from the haystack make matches common, not rare.
            if (round % 2 == 0 && n >= m) pattern = hay.substr(rng() % (n - m + 1), m);
            const Matcher matcher = make(pattern);
            ASSERT_EQ(find_in(matcher, hay), reference(hay, pattern))
                << "pattern '" << pattern << "' hay '" << hay << "'";
        }
    }
}

// A single copy of the pattern at each offset of a haystack it otherwise does
// not occur in, including the first and the last possible offset.
TEST_P(MatcherTest, FindsMatchAtEveryOffset) {
    std::mt19937 rng(777);
    for (std::size_t m : {1, 2, 3, 31, 32, 33, 63, 64, 65, 4096}) {
        const std::string pattern = randomBytes(rng, m, kAllBytes);
        // Bytes of the pattern, so key bytes keep turning up as candidates.
        const std::string filler = randomBytes(rng, m + 300, pattern);
        const Matcher matcher = make(pattern);
        for (std::size_t at = 0; at + m <= filler.size(); ++at) {
            std::string hay = filler;
            hay.replace(at, m, pattern);
            ASSERT_EQ(find_in(matcher, hay), reference(hay, pattern)) << "m=" << m << " at=" << at;
        }
    }
}

// The vector loops take the two key bytes from one stream of aligned loads
// when they lie close, and from two streams otherwise. Patterns whose two
// rarest bytes lie 1 to 70 apart, in haystacks that start at varied
// alignments and hold the key bytes often, with one copy planted at each
// offset: every loop must agree with the reference, with case kept and ignored.
TEST_P(MatcherTest, KeyBytesAtEveryDistanceAndAlignment) {
    std::mt19937 rng(2027);
    for (const std::size_t gap : {1, 2, 7, 31, 63, 64, 65, 70}) {
        // 0x9a and 0xae are the rarest bytes by rank; 'e' among the commonest.
        const std::string pattern = "e\x9a" + std::string(gap - 1, 'e') + "\xae" + "e";
        const std::string filler = randomBytes(rng, 1400, "eeeeE\x9a\xae");
        for (const bool fold : {false, true}) {
            const Matcher matcher(PatternSet{{pattern}, fold}, GetParam());
            for (std::size_t align = 0; align < 64; align += 9) {
                for (std::size_t at = 0; at + pattern.size() <= filler.size(); at += 3) {
                    std::string buffer(align, 'x');
                    buffer += filler;
                    buffer.replace(align + at, pattern.size(), pattern);
                    const std::string_view hay = std::string_view(buffer).substr(align);
                    const std::size_t want =
                        fold ? reference(lower(hay), lower(pattern)) : reference(hay, pattern);
                    ASSERT_EQ(find_in(matcher, hay), want)
                        << "gap " << gap << " fold " << fold << " align " << align << " at " << at;
                }
            }
        }
    }
}

// The range ends inside an occurrence whose rest lies in the bytes after it.
// For every length up to some vector steps, with case kept and ignored, no
// loop may take a key byte from past the end: none reports the cut occurrence.
TEST_P(MatcherTest, OccurrenceCutByTheEndIsNotFound) {
    using namespace std::string_literals;
    const std::string patterns[] = {"\0\0"s, "ab"s, "\0x\0"s, "Zq"s, "needle"s};
    for (const std::string& pattern : patterns) {
        for (const bool fold : {false, true}) {
            const Matcher matcher(PatternSet{{pattern}, fold}, GetParam());
            for (std::size_t n = 1; n <= 600; ++n) {
                for (std::size_t cut = 1; cut < pattern.size() && cut <= n; ++cut) {
                    // n bytes searched: filler, then the pattern's first `cut` bytes.
                    const std::string bytes = std::string(n - cut, '.') + pattern;
                    ASSERT_EQ(matcher.find(bytes.data(), n), Matcher::npos)
                        << "pattern size " << pattern.size() << " fold " << fold << " n " << n
                        << " cut " << cut;
                }
            }
        }
    }
}

TEST_P(MatcherTest, MegabytePattern) {
    std::mt19937 rng(99);
    const std::size_t m = 1 << 20;
    const std::string pattern = randomBytes(rng, m, kAllBytes);
    std::string hay = randomBytes(rng, 3 * m, kAllBytes);
    // Near misses first: a copy wrong in its last byte, one wrong in its first.
    hay.replace(10, m, pattern);
    hay[10 + m - 1] ^= 1;
    hay.replace(m + 20, m, pattern);
    hay[m + 20] ^= 1;
    const Matcher matcher = make(pattern);
    EXPECT_EQ(find_in(matcher, hay), Matcher::npos);
    hay.replace(hay.size() - m, m, pattern);
    EXPECT_EQ(find_in(matcher, hay), hay.size() - m);
    EXPECT_EQ(find_in(matcher, pattern), 0u);
}

// Inputs on which every candidate verifies most of the pattern: the guard
// must hand over to Two-Way and the answer must still be right.
TEST_P(MatcherTest, RepetitiveInputs) {
    struct Case {
        const char* name;
        std::string pattern, hay;
        std::size_t want;
    };
    const std::size_t n = 1 << 20;
    std::vector<Case> cases;
    for (std::size_t m : {63, 4096}) {
        cases.push_back(
            {"a..ab in a..a", std::string(m - 1, 'a') + "b", std::string(n, 'a'), Matcher::npos});
        cases.push_back(
            {"a..ab at end", std::string(m - 1, 'a') + "b", std::string(n - 1, 'a') + "b", n - m});
        cases.push_back({"ba..a in a..a", std::string(1, 'b').append(m - 1, 'a'),
                         std::string(n, 'a'), Matcher::npos});
        cases.push_back({"(ab)^k b at end of (ab)^j b", repeat("ab", m / 2) + "b",
                         repeat("ab", n / 2) + "b", n + 1 - (m / 2 * 2 + 1)});
        cases.push_back({"a^m in (a^(m-1) b)^j", std::string(m, 'a'),
                         repeat(std::string(m - 1, 'a') + "b", n / m), Matcher::npos});
        std::string hay = repeat(std::string(m - 1, 'a') + "b", n / m);
        const std::size_t at = hay.size() / 2 + 3;
        hay.insert(at, 1, 'a');  // lengthens one run of a's to m
        cases.push_back(
            {"a^m in the middle of (a^(m-1) b)^j", std::string(m, 'a'), hay, at / m * m});
    }
    for (const Case& c : cases) {
        const Matcher matcher = make(c.pattern);
        EXPECT_EQ(find_in(matcher, c.hay), c.want) << c.name << ", m=" << c.pattern.size();
        // libstdc++'s memcmp-per-candidate search is quadratic here but still quick.
        EXPECT_EQ(reference(c.hay, c.pattern), c.want) << c.name << " (construction)";
    }
}

// On a random two-letter text most positions are candidates, so the guard
// gives up on the prefilter some hundreds of bytes in. Sliding one match
// across that region, for several patterns, checks that the handover to
// Two-Way loses no position.
TEST_P(MatcherTest, GuardHandoverLosesNoPosition) {
    std::mt19937 rng(4242);
    for (int round = 0; round < 24; ++round) {
        const std::string background = randomBytes(rng, 2500, "ab");
        const std::string pattern = randomBytes(rng, 8 + round, "ab");
        const Matcher matcher = make(pattern);
        for (std::size_t at = 0; at < 2000; ++at) {
            std::string hay = background;
            hay.replace(at, pattern.size(), pattern);
            ASSERT_EQ(find_in(matcher, hay), reference(hay, pattern))
                << "pattern '" << pattern << "' at=" << at;
        }
    }
}

TEST_P(MatcherTest, EngineIsResolved) {
    const Matcher m = make("xy");
    EXPECT_NE(m.engine(), Engine::best);
    if (GetParam() == Engine::scalar || GetParam() == Engine::twoWay) {
        EXPECT_EQ(m.engine(), GetParam());
    }
}

// ---------------------------------------------------------------- pattern sets

bool equalAt(std::string_view hay, std::size_t pos, std::string_view pattern, bool fold) {
    if (pos + pattern.size() > hay.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        auto a = static_cast<unsigned char>(hay[pos + i]);
        auto b = static_cast<unsigned char>(pattern[i]);
        if (fold) {
            if (a >= 'A' && a <= 'Z') a |= 0x20;
            if (b >= 'A' && b <= 'Z') b |= 0x20;
        }
        if (a != b) return false;
    }
    return true;
}

// The naive model: the first position where any pattern starts.
std::size_t modelFind(std::string_view hay, const PatternSet& set) {
    for (std::size_t pos = 0; pos <= hay.size(); ++pos) {
        for (const std::string& p : set.patterns) {
            if (equalAt(hay, pos, p, set.ignoreCase)) return pos;
        }
    }
    return Matcher::npos;
}

bool someStartsAt(std::string_view hay, std::size_t pos, const PatternSet& set) {
    return std::any_of(set.patterns.begin(), set.patterns.end(),
                       [&](const std::string& p) { return equalAt(hay, pos, p, set.ignoreCase); });
}

// A set's find() answers whether any pattern occurs, and where one starts.
::testing::AssertionResult agrees(const Matcher& m, std::string_view hay, const PatternSet& set) {
    const std::size_t got = find_in(m, hay);
    const std::size_t want = modelFind(hay, set);
    if ((got == Matcher::npos) != (want == Matcher::npos)) {
        return ::testing::AssertionFailure() << "found at " << got << ", model " << want;
    }
    if (got != Matcher::npos && !someStartsAt(hay, got, set)) {
        return ::testing::AssertionFailure() << "no pattern starts at " << got;
    }
    return ::testing::AssertionSuccess();
}

std::string lettersCased(std::mt19937& rng, std::string s) {
    for (char& c : s) {
        if (std::isalpha(static_cast<unsigned char>(c)) && rng() % 2) c ^= 0x20;
    }
    return s;
}

// count random patterns of alphabet's bytes, of minLength to minLength +
// span - 1 bytes.
PatternSet randomSet(std::mt19937& rng, std::string_view alphabet, std::size_t count,
                     std::size_t minLength, std::size_t span, bool fold) {
    PatternSet set{{}, fold};
    for (std::size_t i = 0; i < count; ++i) {
        set.patterns.push_back(randomBytes(rng, minLength + rng() % span, alphabet));
    }
    return set;
}

// count patterns of minLength to minLength + span - 1 bytes, every other one
// cut from hay where it is long enough, the rest random.
PatternSet setAround(std::mt19937& rng, std::string_view hay, std::string_view alphabet,
                     std::size_t count, std::size_t minLength, std::size_t span, bool fold) {
    PatternSet set{{}, fold};
    const std::size_t n = hay.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t m = minLength + rng() % span;
        if (i % 2 == 0 && n >= m) {
            set.patterns.emplace_back(hay.substr(rng() % (n - m + 1), m));
        } else {
            set.patterns.push_back(randomBytes(rng, m, alphabet));
        }
    }
    return set;
}

struct SetCase {
    const char* name;
    PatternSet set;
};

std::vector<SetCase> setCases() {
    using namespace std::string_literals;
    std::mt19937 rng(31337);
    std::vector<SetCase> cases = {
        {"overlapping", {{"abcd", "cdef", "efgh"}}},
        {"nested", {{"needle", "eedl", "dl"}}},
        {"prefixes", {{"abc", "abcdef", "ab", "abcdefgh"}}},
        {"suffixes", {{"xyzw", "yzw", "zw"}}},
        {"empty among others", {{"abc", "", "def"}}},
        {"NUL bytes", {{"\0\0"s, "a\0b"s, "\0\xff\0"s}}},
        {"duplicates", {{"dup", "dup", "other", "other"}}},
        {"one byte each", {{"q", "\xff", "\0"s}}},
        {"mixed case, exact", {{"HeLLo", "wORLD", "MiXeD"}}},
        {"mixed case, folded", {{"HeLLo", "wORLD", "MiXeD", "a1B2"}, true}},
        {"folding leaves high bytes", {{"\xc4\xe4x", "\xd6-Q"}, true}},
        {"folding punctuation", {{"@[`{", "^_~"}, true}},
    };
    // Lengths 1 to 4,096, of random bytes, and of a three-letter alphabet.
    for (const bool fold : {false, true}) {
        PatternSet lengths{{}, fold};
        for (std::size_t m : {1, 2, 3, 7, 31, 32, 33, 64, 65, 300, 4096}) {
            lengths.patterns.push_back(randomBytes(rng, m, m % 2 ? kAllBytes : "aBc"));
        }
        cases.push_back({fold ? "lengths 1 to 4096, folded" : "lengths 1 to 4096", lengths});
    }
    // Sizes either side of the vector prefilter's limit, and well beyond.
    for (std::size_t count : {9, 40, 41, 200, 2000}) {
        for (const bool fold : {false, true}) {
            PatternSet many{{}, fold};
            for (std::size_t i = 0; i < count; ++i) {
                std::string p = randomBytes(rng, 2 + rng() % 12, "abcdefgh_XYZ01");
                many.patterns.push_back(fold ? lettersCased(rng, p) : p);
            }
            cases.push_back({fold ? "many, folded" : "many", many});
        }
    }
    // Patterns long enough that the hashed loop tests only every second or
    // fourth position, so each is planted at every phase of the stride.
    for (const auto& [count, shortest] :
         {std::pair<std::size_t, std::size_t>{24, 8}, {25, 8}, {200, 8}, {50, 7}, {200, 6}}) {
        for (const bool fold : {false, true}) {
            PatternSet many{{}, fold};
            for (std::size_t i = 0; i < count; ++i) {
                std::string p = randomBytes(rng, shortest + rng() % 10, "abcdefgh_XYZ01");
                many.patterns.push_back(fold ? lettersCased(rng, p) : p);
            }
            cases.push_back({fold ? "long, folded" : "long", many});
        }
    }
    return cases;
}

class PatternSetTest : public ::testing::TestWithParam<Engine> {
  protected:
    Matcher make(const PatternSet& set) const { return Matcher(set, GetParam()); }
};

// Each pattern of each set planted at every offset of a filler made of the
// set's own bytes (so candidates keep turning up), and the filler alone.
TEST_P(PatternSetTest, TableAtEveryOffset) {
    std::mt19937 rng(2024);
    for (const SetCase& c : setCases()) {
        const Matcher m = make(c.set);
        std::string bytes;
        for (const std::string& p : c.set.patterns) bytes += p;
        if (bytes.empty()) bytes = "x";
        const std::string filler = randomBytes(rng, 200, bytes);
        ASSERT_TRUE(agrees(m, filler, c.set)) << c.name << ", filler";
        ASSERT_TRUE(agrees(m, "", c.set)) << c.name << ", empty haystack";
        // Planting every pattern of a large set at every offset would take
        // long; a few of them, spread over the set, show the same faults.
        const std::size_t stride = std::max<std::size_t>(1, c.set.patterns.size() / 12);
        for (std::size_t i = 0; i < c.set.patterns.size(); i += stride) {
            std::string pattern = c.set.patterns[i];
            if (c.set.ignoreCase) pattern = lettersCased(rng, pattern);
            const std::size_t room = std::max(filler.size(), pattern.size() + 40);
            const std::string base = randomBytes(rng, room, bytes);
            for (std::size_t at = 0; at + pattern.size() <= base.size(); ++at) {
                std::string hay = base;
                hay.replace(at, pattern.size(), pattern);
                ASSERT_TRUE(agrees(m, hay, c.set)) << c.name << ", pattern " << i << " at " << at;
                // Cut just before the planted copy's end: the prefix alone.
                const std::string_view cut(hay.data(), at + pattern.size() - 1);
                ASSERT_TRUE(agrees(m, cut, c.set))
                    << c.name << ", pattern " << i << " cut at " << at;
            }
        }
    }
}

// Haystacks long enough for the hashed loop's batches of steps: a pattern
// planted at every offset of a kilobyte, for each stride the loop may take.
TEST_P(PatternSetTest, LongHaystacksAtEveryOffset) {
    std::mt19937 rng(4242);
    const std::string_view alphabet = "abcdefgh_XYZ01";
    for (const std::size_t shortest : {3, 6, 8}) {
        for (const bool fold : {false, true}) {
            const PatternSet set = randomSet(rng, alphabet, 50, shortest, 6, fold);
            const Matcher m = make(set);
            const std::string base = randomBytes(rng, 1100, alphabet);
            ASSERT_TRUE(agrees(m, base, set)) << "shortest " << shortest << ", filler";
            for (std::size_t at = 0; at + 16 <= base.size(); ++at) {
                std::string pattern = set.patterns[at % set.patterns.size()];
                if (fold) pattern = lettersCased(rng, pattern);
                std::string hay = base;
                hay.replace(at, pattern.size(), pattern);
                ASSERT_TRUE(agrees(m, hay, set)) << "shortest " << shortest << ", at " << at;
            }
        }
    }
}

// Sets of words in text that is mostly other bytes: the vector loop skips
// windows holding a byte no pattern's window has, so each pattern is planted
// at every offset of a kilobyte of words, spaces, line ends, punctuation
// and high bytes, next to every one of them in turn. One set has a space in
// a pattern, which leaves nothing to skip.
TEST_P(PatternSetTest, WordsPlantedInTextAtEveryOffset) {
    std::mt19937 rng(777);
    const std::string_view letters = "abcdeXYZ_019";
    const std::string_view others = " \n\t(;.,*\x80\xe9\xff";
    for (const std::size_t shortest : {3, 6, 7, 8}) {
        for (const bool fold : {false, true}) {
            for (const bool spaced : {false, true}) {
                PatternSet set = randomSet(rng, letters, 60, shortest, 6, fold);
                if (spaced) set.patterns.push_back(std::string(shortest, 'q') + " q");
                const Matcher m = make(set);
                std::string base;
                while (base.size() < 1200) {
                    base += randomBytes(rng, 1 + rng() % 9, letters);
                    base += randomBytes(rng, 1 + rng() % 3, others);
                }
                const std::string where = "shortest " + std::to_string(shortest) +
                                          (fold ? ", folded" : "") + (spaced ? ", spaced" : "");
                ASSERT_TRUE(agrees(m, base, set)) << where << ", text alone";
                for (std::size_t at = 0; at + 16 <= base.size(); ++at) {
                    std::string pattern = set.patterns[at % set.patterns.size()];
                    if (fold) pattern = lettersCased(rng, pattern);
                    std::string hay = base;
                    hay.replace(at, pattern.size(), pattern);
                    ASSERT_TRUE(agrees(m, hay, set)) << where << ", at " << at;
                }
            }
        }
    }
}

// The vector loops take whole steps while a step's loads and windows stay
// in the range, and leave the last bytes to the scalar loop; a step's byte
// classes may reach past its windows. So a pattern is planted ending exactly
// at the range's end, for every length of range up to a few hundred bytes
// and around the ends of the first batches (of half a kilobyte or a
// kilobyte), in text of the patterns' own bytes: and cut by one byte, its
// last byte just past the end, where it must not be found.
TEST_P(PatternSetTest, OccurrenceEndingAtTheRangesEnd) {
    std::mt19937 rng(9090);
    const std::string_view letters = "abcdeXYZ_019";
    for (const std::size_t shortest : {5, 6, 8}) {
        for (const bool fold : {false, true}) {
            const PatternSet set = randomSet(rng, letters, 60, shortest, 4, fold);
            const Matcher m = make(set);
            std::string base;
            while (base.size() < 2200) {
                base += randomBytes(rng, 1 + rng() % 12, letters);
                base += ' ';
            }
            const std::string where =
                "shortest " + std::to_string(shortest) + (fold ? ", folded" : "");
            std::vector<std::size_t> lengths;
            for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{shortest, 300},
                                           {480, 620},
                                           {990, 1130},
                                           {2020, 2150}}) {
                for (std::size_t n = from; n <= to; ++n) lengths.push_back(n);
            }
            for (const std::size_t n : lengths) {
                std::string pattern = set.patterns[n % set.patterns.size()];
                if (pattern.size() > n) continue;
                if (fold) pattern = lettersCased(rng, pattern);
                const std::string hay = base.substr(0, n - pattern.size()) + pattern;
                ASSERT_TRUE(agrees(m, hay, set)) << where << ", range " << n;
                const std::string_view cut(hay.data(), n - 1);
                ASSERT_TRUE(agrees(m, cut, set)) << where << ", cut range " << n;
            }
        }
    }
}

TEST_P(PatternSetTest, EmptyPatternMakesTheSetMatchEverything) {
    const Matcher m = make({{"abc", "", "def"}});
    EXPECT_TRUE(m.matchesEverything());
    EXPECT_EQ(m.size(), 0u);
    EXPECT_EQ(m.find(nullptr, 0), 0u);
    const Matcher none = make({{"abc", "def"}});
    EXPECT_FALSE(none.matchesEverything());
    EXPECT_EQ(none.size(), 3u);
}

// Random sets over small alphabets: most positions are candidates, so the
// work budget hands over to the automaton at varying places.
TEST_P(PatternSetTest, AgreesWithModelOnSmallAlphabets) {
    std::mt19937 rng(555);
    for (std::string_view alphabet : {std::string_view("ab"), std::string_view("aAbB"),
                                      std::string_view("\x00\xff\x41\x61", 4)}) {
        for (int round = 0; round < 1500; ++round) {
            const std::size_t count = 2 + rng() % (round % 10 == 0 ? 120 : 8);
            const std::string hay = randomBytes(rng, rng() % 300, alphabet);
            const PatternSet set = setAround(rng, hay, alphabet, count, 1, 12, round % 3 == 0);
            const Matcher matcher = make(set);
            ASSERT_TRUE(agrees(matcher, hay, set)) << "round " << round;
        }
    }
    // Sets past the masks' limit of patterns long enough for a stride, so
    // the budget hands over to the automaton behind a tested position.
    for (std::string_view alphabet : {std::string_view("ab"), std::string_view("aAbB")}) {
        for (int round = 0; round < 300; ++round) {
            const std::size_t count = 41 + rng() % 100;
            const std::string hay = randomBytes(rng, rng() % 600, alphabet);
            const PatternSet set = setAround(rng, hay, alphabet, count, 6, 10, round % 3 == 0);
            const Matcher matcher = make(set);
            ASSERT_TRUE(agrees(matcher, hay, set)) << "long, round " << round;
        }
    }
}

// Sets built to make every position a candidate that verifies at length.
TEST_P(PatternSetTest, PathologicalSets) {
    const std::size_t n = 1 << 18;
    const std::string as(n, 'a');
    PatternSet runs;  // a^1 b, a^2 b, ..., every one a near miss everywhere
    for (std::size_t k = 1; k <= 64; ++k) runs.patterns.push_back(std::string(k, 'a') + "b");
    PatternSet shared;  // 10,000 patterns with one 60-byte prefix
    const std::string prefix(60, 'a');
    for (int i = 0; i < 10000; ++i) shared.patterns.push_back(prefix + std::to_string(i) + "z");
    PatternSet nestedRuns;  // a^n for many n: the shortest decides
    for (std::size_t k = 200; k >= 100; --k) nestedRuns.patterns.push_back(std::string(k, 'a'));
    struct Case {
        const char* name;
        const PatternSet& set;
        std::string hay;
        bool found;
    };
    const Case cases[] = {
        {"a..ab in a..a", runs, as, false},
        {"a..ab at the end", runs, as + "b", true},
        {"shared prefix in a..a", shared, as, false},
        {"shared prefix, one at the end", shared, as + "9999z", true},
        {"shared prefix, near miss at the end", shared, as + "9999y", false},
        {"runs of a in a..a", nestedRuns, as, true},
        {"runs of a in (a^99 b)*", nestedRuns, repeat(std::string(99, 'a') + "b", n / 100), false},
    };
    for (const Case& c : cases) {
        const Matcher m = make(c.set);
        const std::size_t got = find_in(m, c.hay);
        EXPECT_EQ(got != Matcher::npos, c.found) << c.name;
        if (got != Matcher::npos) {
            EXPECT_TRUE(someStartsAt(c.hay, got, c.set)) << c.name;
        }
    }
}

// Text where every few bytes a window hits and verifies against dozens of
// near misses, so the budget runs out among the hits of one batch, which are
// verified out of order; one real occurrence planted at each offset around
// there must still be found, before the automaton is built and after.
// Patterns of 6, 7 and 8 bytes give strides of two and four; suffixes of
// letters and digits let the loop skip by byte class, high bytes do not.
TEST_P(PatternSetTest, BudgetRunsOutAmongTheHitsOfABatch) {
    for (const std::size_t prefix : {4, 5, 6}) {
        for (const bool high : {false, true}) {
            PatternSet set;
            const std::string head = std::string(prefix, 'a') + "b";
            for (int c = 0; c < 256; ++c) {
                const bool letter = std::isalnum(c) && c != 'z';
                if (letter || (high && c >= 0x80)) set.patterns.push_back(head + char(c));
            }
            const Matcher m = make(set);
            const std::string found = head + "7";
            for (std::size_t tail = 1; tail <= 4; ++tail) {
                const std::string unit = head + std::string(tail, 'z');
                const std::string filler = repeat(unit, 1400 / unit.size());
                const std::string where = "prefix " + std::to_string(prefix) +
                                          (high ? ", high bytes" : "") + ", tail " +
                                          std::to_string(tail);
                ASSERT_TRUE(agrees(m, filler, set)) << where << ", filler alone";
                // The filler holds no pattern, so the answer is known: some
                // occurrence, which the naive model would take long to confirm.
                for (std::size_t at = 0; at < 1100; ++at) {
                    std::string hay = filler;
                    hay.replace(at, found.size(), found);
                    const std::size_t got = find_in(m, hay);
                    ASSERT_NE(got, Matcher::npos) << where << ", at " << at;
                    ASSERT_TRUE(someStartsAt(hay, got, set)) << where << ", at " << at;
                }
            }
        }
    }
}

// Input that makes every worker fall back to the automaton at once: it is
// built once, by whichever gets there first, and every answer is right.
TEST_P(PatternSetTest, AutomatonBuiltOnceUnderConcurrentUse) {
    PatternSet set;
    for (std::size_t k = 1; k <= 40; ++k) set.patterns.push_back(std::string(k, 'a') + "b");
    const Matcher m = make(set);
    const std::string miss(1 << 16, 'a');
    const std::string hit = miss + "b";
    std::vector<std::thread> threads;
    threads.reserve(8);
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 4; ++round) {
                if (find_in(m, miss) != Matcher::npos) ++wrong;
                if (find_in(m, hit) == Matcher::npos) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// One pattern with ignored case takes the single-pattern loops: both cases
// of every letter, and nothing else folded.
TEST_P(PatternSetTest, OnePatternIgnoringCase) {
    using namespace std::string_literals;
    struct Case {
        std::string pattern, hay;
        bool found;
    };
    const Case cases[] = {
        {"needle", "a NeEdLe here", true},
        {"NEEDLE", std::string(100, 'x') + "needle", true},
        {"needle", std::string(100, 'x') + "needl", false},
        {"x", "....X", true},
        {"\xe4", "\xc4", false},  // not a letter here
        {"a\xc4z", "A\xc4Z", true},
        {"a\xc4z", "A\xe4Z", false},
        {"[", "{", false},
        {"@", "`", false},
        {"a\0b"s, "xA\0B"s, true},
    };
    for (const Case& c : cases) {
        const PatternSet set{{c.pattern}, true};
        const Matcher m = make(set);
        EXPECT_EQ(find_in(m, c.hay) != Matcher::npos, c.found) << c.pattern << " in " << c.hay;
        EXPECT_TRUE(agrees(m, c.hay, set)) << c.pattern << " in " << c.hay;
    }
    std::mt19937 rng(8);
    for (int round = 0; round < 2000; ++round) {
        const std::string hay = randomBytes(rng, rng() % 400, "aAbB");
        const std::size_t m = 1 + rng() % 30;
        std::string pattern = round % 2 == 0 && hay.size() >= m
                                  ? hay.substr(rng() % (hay.size() - m + 1), m)
                                  : randomBytes(rng, m, "ab");
        const PatternSet set{{lettersCased(rng, pattern)}, true};
        ASSERT_TRUE(agrees(make(set), hay, set)) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, PatternSetTest,
                         ::testing::Values(Engine::best, Engine::avx512, Engine::avx2, Engine::sse2,
                                           Engine::scalar, Engine::twoWay),
                         engineName);

INSTANTIATE_TEST_SUITE_P(Engines, MatcherTest,
                         ::testing::Values(Engine::best, Engine::avx512, Engine::avx2, Engine::sse2,
                                           Engine::scalar, Engine::twoWay),
                         engineName);

}  // namespace

}  // namespace trawler
