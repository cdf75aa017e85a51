#include "search/match/matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "random_bytes.h"

namespace trawler {

namespace {

using Engine = Matcher::Engine;

std::size_t find_in(const Matcher& m, std::string_view hay) {
    return m.find(hay.data(), hay.size());
}

std::size_t reference(std::string_view hay, std::string_view pattern) {
    const std::size_t pos = hay.find(pattern);
    return pos == std::string_view::npos ? Matcher::npos : pos;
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

INSTANTIATE_TEST_SUITE_P(Engines, MatcherTest,
                         ::testing::Values(Engine::best, Engine::avx2, Engine::sse2, Engine::scalar,
                                           Engine::twoWay),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                             switch (info.param) {
                                 case Engine::best:
                                     return "best";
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
                         });

}  // namespace

}  // namespace trawler
