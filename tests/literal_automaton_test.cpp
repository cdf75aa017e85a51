#include "search/match/literal_automaton.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace trawler::matcherDetail {

namespace {

// The naive model: the start of the occurrence that ends first (of two
// ending together, the longer), from `from` on.
std::size_t earliestEnd(std::string_view hay, const std::vector<std::string>& patterns, bool fold,
                        std::size_t from) {
    auto f = [fold](char c) {
        return fold && c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
    };
    for (std::size_t end = from + 1; end <= hay.size(); ++end) {
        std::size_t best = LiteralAutomaton::npos;
        for (const std::string& p : patterns) {
            if (p.size() > end - from) continue;
            const std::size_t at = end - p.size();
            std::size_t i = 0;
            while (i < p.size() && f(hay[at + i]) == p[i]) ++i;
            if (i == p.size()) best = std::min(best, at);
        }
        if (best != LiteralAutomaton::npos) return best;
    }
    return LiteralAutomaton::npos;
}

// Both forms, the dense table and the sparse edges with failure links, on
// random sets over small alphabets (patterns nested in one another, suffixes
// of one another), from every start.
TEST(LiteralAutomatonTest, DenseAndSparseAgreeWithModel) {
    std::mt19937 rng(99);
    for (const bool fold : {false, true}) {
        for (int round = 0; round < 400; ++round) {
            const std::string_view alphabet = fold ? "abcABC" : "abc";
            std::vector<std::string> patterns;
            const std::size_t count = 1 + rng() % 12;
            for (std::size_t i = 0; i < count; ++i) {
                std::string p(1 + rng() % 6, 'a');
                for (char& c : p) c = "abc"[rng() % 3];
                patterns.push_back(p);
            }
            std::sort(patterns.begin(), patterns.end());
            patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
            std::string hay(rng() % 80, 'a');
            for (char& c : hay) c = alphabet[rng() % alphabet.size()];
            const LiteralAutomaton dense(patterns, fold);
            const LiteralAutomaton sparse(patterns, fold, 0);
            ASSERT_TRUE(dense.dense());
            ASSERT_FALSE(sparse.dense());
            for (std::size_t from = 0; from <= hay.size(); ++from) {
                const std::size_t want = earliestEnd(hay, patterns, fold, from);
                ASSERT_EQ(dense.find(hay.data(), hay.size(), from), want)
                    << "round " << round << " from " << from;
                ASSERT_EQ(sparse.find(hay.data(), hay.size(), from), want)
                    << "round " << round << " from " << from;
            }
        }
    }
}

// The four-stretch search on ranges long enough for it: each pattern planted
// at every offset around every stretch boundary (and near both ends) is
// found, and what is found is a real occurrence.
TEST(LiteralAutomatonTest, FindAnySeesEveryStretch) {
    std::mt19937 rng(5);
    const std::vector<std::string> patterns = {"abcab", "bcabcabcabb", "cc", "ccc"};
    const LiteralAutomaton automaton(patterns, false);
    const std::size_t n = 4 * (4096 + 10) + 3;
    std::string background(n, 'a');
    for (char& c : background) c = "ab"[rng() % 2];  // holds no pattern: none has no 'c'
    for (const std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
        const std::size_t quarter = (n - from) / 4;
        std::vector<std::size_t> places = {from, n - 12};
        for (std::size_t k = 1; k < 4; ++k) {
            for (std::size_t d = 0; d < 14; ++d) places.push_back(from + k * quarter - 12 + d);
        }
        ASSERT_EQ(automaton.findAny(background.data(), n, from), LiteralAutomaton::npos);
        for (const std::size_t at : places) {
            for (const std::string& p : patterns) {
                std::string hay = background;
                hay.replace(at, p.size(), p);
                const std::size_t got = automaton.findAny(hay.data(), n, from);
                ASSERT_NE(got, LiteralAutomaton::npos) << p << " at " << at << " from " << from;
                ASSERT_GE(got, from);
                bool real = false;
                for (const std::string& q : patterns)
                    real = real || hay.compare(got, q.size(), q) == 0;
                ASSERT_TRUE(real) << p << " at " << at << ": nothing starts at " << got;
            }
        }
    }
}

// Every byte value, in patterns and haystack: 256 classes at most.
TEST(LiteralAutomatonTest, AllByteValues) {
    std::vector<std::string> patterns;
    for (int c = 0; c < 256; c += 3) patterns.emplace_back(2, static_cast<char>(c));
    std::sort(patterns.begin(), patterns.end());
    std::string hay;
    for (int c = 0; c < 256; ++c) hay.push_back(static_cast<char>(c));
    for (const std::size_t limit : {LiteralAutomaton::kDenseLimit, std::size_t{0}}) {
        const LiteralAutomaton automaton(patterns, false, limit);
        EXPECT_EQ(automaton.find(hay.data(), hay.size(), 0), LiteralAutomaton::npos);
        const std::string twice = hay + "\xff\xff";
        EXPECT_EQ(automaton.find(twice.data(), twice.size(), 0), 255u);
    }
}

}  // namespace

}  // namespace trawler::matcherDetail
