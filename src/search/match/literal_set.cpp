#include "search/match/literal_set.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "search/match/ascii_fold.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define TRAWLER_SET_SSSE3 1
#include <immintrin.h>
// As for one pattern: no 32-byte vectors on Windows stacks.
#if !defined(_WIN32)
#define TRAWLER_SET_AVX2 1
#endif
#endif

#if defined(TRAWLER_SET_SSSE3) && defined(__i386__)
#define TRAWLER_SET_REALIGN __attribute__((force_align_arg_pointer))
#else
#define TRAWLER_SET_REALIGN
#endif

namespace trawler::matcherDetail {

// The window of a position is read as one little-endian word.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr std::size_t npos = Matcher::npos;

// The same bargain as for one pattern: verification may cost a few bytes'
// work per byte passed, plus slack, before the automaton takes over.
constexpr std::uint64_t kCandidateCost = 16;
constexpr std::uint64_t kWorkPerByte = 4;
constexpr std::uint64_t kWorkSlack = 4096;

constexpr std::uint64_t kHashMultiplier = 0x9E3779B97F4A7C15ULL;

struct Outcome {
    bool done;
    std::size_t pos;
};

std::uint64_t loadWord(const char* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

bool ssse3Available() {
#if defined(TRAWLER_SET_SSSE3)
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
#else
    return false;
#endif
}

}  // namespace

struct LiteralSet::Guard {
    explicit Guard(std::size_t longest) : slack(kWorkSlack + 4 * std::uint64_t{longest}) {}
    bool spent(std::size_t pos) const { return cost > kWorkPerByte * std::uint64_t{pos} + slack; }

    std::uint64_t slack;
    std::uint64_t cost = 0;
};

LiteralSet::LiteralSet(std::vector<std::string> patterns, bool ignoreCase, Matcher::Engine engine)
    : patterns_(std::move(patterns)),
      fold_(ignoreCase),
      engine_(engine),
      automaton_(patterns_, ignoreCase) {
    shortest_ = patterns_.front().size();
    for (const std::string& p : patterns_) {
        shortest_ = std::min(shortest_, p.size());
        longest_ = std::max(longest_, p.size());
    }
    const bool vector =
        (engine_ == Matcher::Engine::avx2 || engine_ == Matcher::Engine::sse2) && ssse3Available();
    teddy_ = vector && patterns_.size() <= kTeddyLimit;
    if (engine_ == Matcher::Engine::sse2 && !teddy_) engine_ = Matcher::Engine::scalar;
    if (engine_ == Matcher::Engine::avx2 && !teddy_) engine_ = Matcher::Engine::scalar;
    if (teddy_) {
        // Sorted patterns split into eight runs: neighbours share first
        // bytes, so a bucket's masks stay narrow.
        maskBytes_ = std::min<std::size_t>(3, shortest_);
        const std::size_t count = patterns_.size();
        for (std::size_t b = 0; b <= 8; ++b) {
            bucketBegin_[b] = static_cast<std::uint32_t>(b * count / 8);
        }
        for (std::size_t b = 0; b < 8; ++b) {
            for (std::size_t i = bucketBegin_[b]; i < bucketBegin_[b + 1]; ++i) {
                for (std::size_t j = 0; j < maskBytes_; ++j) {
                    const auto c = static_cast<unsigned char>(patterns_[i][j]);
                    const auto bit = static_cast<std::uint8_t>(1U << b);
                    lo_[j][c & 15] |= bit;
                    hi_[j][c >> 4] |= bit;
                    if (fold_ && isAsciiLetter(c)) hi_[j][(c & ~0x20U) >> 4] |= bit;
                }
            }
        }
        return;
    }
    if (engine_ == Matcher::Engine::twoWay) return;
    window_ = std::min<std::size_t>(8, shortest_);
    windowMask_ = window_ == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * window_)) - 1;
    windowFold_ = fold_ ? 0x2020202020202020ULL & windowMask_ : 0;
    hashBits_ = 16;
    while (hashBits_ < 24 && (std::size_t{1} << hashBits_) < 32 * patterns_.size()) ++hashBits_;
    bitmap_.assign((std::size_t{1} << hashBits_) / 64, 0);
    byHash_.reserve(patterns_.size());
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        char word[8] = {};
        std::memcpy(word, patterns_[i].data(), window_);
        const auto h = static_cast<std::uint32_t>(windowHash(loadWord(word)));
        bitmap_[h / 64] |= std::uint64_t{1} << (h % 64);
        byHash_.emplace_back(h, static_cast<std::uint32_t>(i));
    }
    // Patterns in hash order, so one hash's patterns are one run of them.
    std::sort(byHash_.begin(), byHash_.end());
    std::vector<std::string> ordered;
    ordered.reserve(patterns_.size());
    for (auto& [hash, index] : byHash_) {
        ordered.push_back(std::move(patterns_[index]));
        index = static_cast<std::uint32_t>(ordered.size() - 1);
    }
    patterns_ = std::move(ordered);
}

std::uint64_t LiteralSet::windowHash(std::uint64_t window) const {
    return (((window & windowMask_) | windowFold_) * kHashMultiplier) >> (64 - hashBits_);
}

bool LiteralSet::verifyAt(const char* data, std::size_t n, std::size_t pos, std::uint32_t first,
                          std::uint32_t last, Guard& guard) const {
    const std::size_t room = n - pos;
    for (std::uint32_t i = first; i < last; ++i) {
        const std::string& p = patterns_[i];
        guard.cost += kCandidateCost;
        if (p.size() > room) continue;
        guard.cost += p.size();
        if (fold_) {
            const auto* y = reinterpret_cast<const unsigned char*>(data + pos);
            std::size_t j = 0;
            while (j < p.size() && kFoldTable[y[j]] == static_cast<unsigned char>(p[j])) ++j;
            if (j == p.size()) return true;
        } else if (std::memcmp(data + pos, p.data(), p.size()) == 0) {
            return true;
        }
    }
    return false;
}

std::size_t LiteralSet::candidates(const char* data, std::size_t n, std::size_t pos,
                                   std::uint8_t buckets, Guard& guard) const {
    while (buckets != 0) {
        const auto b = static_cast<unsigned>(std::countr_zero(buckets));
        buckets &= static_cast<std::uint8_t>(buckets - 1);
        if (verifyAt(data, n, pos, bucketBegin_[b], bucketBegin_[b + 1], guard)) return pos;
    }
    return npos;
}

std::size_t LiteralSet::find(const char* data, std::size_t n) const {
    if (n < shortest_) return npos;
    switch (engine_) {
#if defined(TRAWLER_SET_AVX2)
        case Matcher::Engine::avx2:
            return findTeddyAvx2(data, n);
#endif
#if defined(TRAWLER_SET_SSSE3)
        case Matcher::Engine::sse2:
            return findTeddySsse3(data, n);
#endif
        case Matcher::Engine::twoWay:
            return automaton_.find(data, n, 0);
        default:
            return findHashed(data, n);
    }
}

// One lookup per position; the lookups do not depend on one another, so the
// processor overlaps them, unlike the automaton's chain of states.
std::size_t LiteralSet::findHashed(const char* data, std::size_t n) const {
    Guard guard(longest_);
    const std::size_t last = n - shortest_;
    const std::uint64_t* bitmap = bitmap_.data();
    auto probe = [&](std::size_t pos, std::uint64_t word) -> Outcome {
        const auto h = static_cast<std::uint32_t>(windowHash(word));
        if (((bitmap[h / 64] >> (h % 64)) & 1) == 0) return {false, 0};
        const auto run = std::equal_range(
            byHash_.begin(), byHash_.end(), std::pair<std::uint32_t, std::uint32_t>(h, 0),
            [](const auto& a, const auto& b) { return a.first < b.first; });
        const auto first = static_cast<std::uint32_t>(run.first - byHash_.begin());
        const auto end = static_cast<std::uint32_t>(run.second - byHash_.begin());
        if (verifyAt(data, n, pos, first, end, guard)) return {true, pos};
        if (guard.spent(pos)) return {true, automaton_.find(data, n, pos)};
        return {false, 0};
    };
    std::size_t pos = 0;
    // Whole words while eight bytes remain; the rest from a padded copy.
    for (; pos <= last && pos + 8 <= n; ++pos) {
        const Outcome o = probe(pos, loadWord(data + pos));
        if (o.done) return o.pos;
    }
    if (pos <= last) {
        char tail[16] = {};
        std::memcpy(tail, data + pos, n - pos);
        for (std::size_t i = 0; pos + i <= last; ++i) {
            const Outcome o = probe(pos + i, loadWord(tail + i));
            if (o.done) return o.pos;
        }
    }
    return npos;
}

#if defined(TRAWLER_SET_SSSE3)

namespace {

#define TRAWLER_SSSE3_INLINE __attribute__((target("ssse3"), always_inline)) inline

// The candidates of one step, in order, each given to drain.
template <typename Drain>
TRAWLER_SSSE3_INLINE Outcome drainSsse3(std::size_t base, std::size_t last, __m128i r,
                                        Drain& drain) {
    auto mask = static_cast<std::uint32_t>(
        ~_mm_movemask_epi8(_mm_cmpeq_epi8(r, _mm_setzero_si128())) & 0xffff);
    if (mask == 0) return {false, 0};
    alignas(16) std::uint8_t buckets[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(buckets), r);
    while (mask != 0) {
        const auto i = static_cast<std::size_t>(std::countr_zero(mask));
        mask &= mask - 1;
        if (base + i > last) break;
        const Outcome o = drain(base + i, buckets[i]);
        if (o.done) return o;
    }
    return {false, 0};
}

template <std::size_t K>
TRAWLER_SSSE3_INLINE __m128i teddySsse3(const char* p, const __m128i* lo, const __m128i* hi) {
    const __m128i nibble = _mm_set1_epi8(0x0f);
    __m128i r = _mm_set1_epi8(-1);
    for (std::size_t j = 0; j < K; ++j) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
        const __m128i l = _mm_shuffle_epi8(lo[j], _mm_and_si128(v, nibble));
        const __m128i h = _mm_shuffle_epi8(hi[j], _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
        r = _mm_and_si128(r, _mm_and_si128(l, h));
    }
    return r;
}

}  // namespace

// Teddy: at each of 16 positions, the buckets whose patterns may start there
// by their first K bytes. The last positions come from a padded copy, so no
// load reads past the range.
template <std::size_t K, typename Drain>
__attribute__((target("ssse3"))) TRAWLER_SET_REALIGN std::size_t teddyLoopSsse3(
    const char* data, std::size_t n, std::size_t last, const std::uint8_t (*loMasks)[16],
    const std::uint8_t (*hiMasks)[16], Drain&& drain) {
    constexpr std::size_t W = 16;
    __m128i lo[K], hi[K];
    for (std::size_t j = 0; j < K; ++j) {
        lo[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(loMasks[j]));
        hi[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(hiMasks[j]));
    }
    std::size_t p = 0;
    for (; p + W + K - 1 <= n; p += W) {
        const Outcome o = drainSsse3(p, last, teddySsse3<K>(data + p, lo, hi), drain);
        if (o.done) return o.pos;
    }
    if (p <= last) {
        char tail[2 * W] = {};
        std::memcpy(tail, data + p, n - p);
        const Outcome o = drainSsse3(p, last, teddySsse3<K>(tail, lo, hi), drain);
        if (o.done) return o.pos;
    }
    return npos;
}

std::size_t LiteralSet::findTeddySsse3(const char* data, std::size_t n) const {
    Guard guard(longest_);
    const std::size_t last = n - shortest_;
    auto drain = [&](std::size_t pos, std::uint8_t buckets) -> Outcome {
        if (candidates(data, n, pos, buckets, guard) != npos) return {true, pos};
        if (guard.spent(pos)) return {true, automaton_.find(data, n, pos)};
        return {false, 0};
    };
    switch (maskBytes_) {
        case 1:
            return teddyLoopSsse3<1>(data, n, last, lo_, hi_, drain);
        case 2:
            return teddyLoopSsse3<2>(data, n, last, lo_, hi_, drain);
        default:
            return teddyLoopSsse3<3>(data, n, last, lo_, hi_, drain);
    }
}

#endif

#if defined(TRAWLER_SET_AVX2)

namespace {

#define TRAWLER_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

template <typename Drain>
TRAWLER_AVX2_INLINE Outcome drainAvx2(std::size_t base, std::size_t last, __m256i r, Drain& drain) {
    auto mask = ~static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(r, _mm256_setzero_si256())));
    if (mask == 0) return {false, 0};
    alignas(32) std::uint8_t buckets[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(buckets), r);
    while (mask != 0) {
        const auto i = static_cast<std::size_t>(std::countr_zero(mask));
        mask &= mask - 1;
        if (base + i > last) break;
        const Outcome o = drain(base + i, buckets[i]);
        if (o.done) return o;
    }
    return {false, 0};
}

template <std::size_t K>
TRAWLER_AVX2_INLINE __m256i teddyAvx2(const char* p, const __m256i* lo, const __m256i* hi) {
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    __m256i r = _mm256_set1_epi8(-1);
    for (std::size_t j = 0; j < K; ++j) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j));
        const __m256i l = _mm256_shuffle_epi8(lo[j], _mm256_and_si256(v, nibble));
        const __m256i h =
            _mm256_shuffle_epi8(hi[j], _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
        r = _mm256_and_si256(r, _mm256_and_si256(l, h));
    }
    return r;
}

}  // namespace

// The loop of teddyLoopSsse3, 32 positions a step; each 128-bit lane looks
// up the same masks.
template <std::size_t K, typename Drain>
__attribute__((target("avx2"))) std::size_t teddyLoopAvx2(const char* data, std::size_t n,
                                                          std::size_t last,
                                                          const std::uint8_t (*loMasks)[16],
                                                          const std::uint8_t (*hiMasks)[16],
                                                          Drain&& drain) {
    constexpr std::size_t W = 32;
    __m256i lo[K], hi[K];
    for (std::size_t j = 0; j < K; ++j) {
        lo[j] = _mm256_broadcastsi128_si256(
            _mm_load_si128(reinterpret_cast<const __m128i*>(loMasks[j])));
        hi[j] = _mm256_broadcastsi128_si256(
            _mm_load_si128(reinterpret_cast<const __m128i*>(hiMasks[j])));
    }
    std::size_t p = 0;
    for (; p + W + K - 1 <= n; p += W) {
        const __m256i r = teddyAvx2<K>(data + p, lo, hi);
        if (_mm256_testz_si256(r, r)) continue;
        const Outcome o = drainAvx2(p, last, r, drain);
        if (o.done) return o.pos;
    }
    if (p <= last) {
        char tail[2 * W] = {};
        std::memcpy(tail, data + p, n - p);
        const Outcome o = drainAvx2(p, last, teddyAvx2<K>(tail, lo, hi), drain);
        if (o.done) return o.pos;
    }
    return npos;
}

std::size_t LiteralSet::findTeddyAvx2(const char* data, std::size_t n) const {
    Guard guard(longest_);
    const std::size_t last = n - shortest_;
    auto drain = [&](std::size_t pos, std::uint8_t buckets) -> Outcome {
        if (candidates(data, n, pos, buckets, guard) != npos) return {true, pos};
        if (guard.spent(pos)) return {true, automaton_.find(data, n, pos)};
        return {false, 0};
    };
    switch (maskBytes_) {
        case 1:
            return teddyLoopAvx2<1>(data, n, last, lo_, hi_, drain);
        case 2:
            return teddyLoopAvx2<2>(data, n, last, lo_, hi_, drain);
        default:
            return teddyLoopAvx2<3>(data, n, last, lo_, hi_, drain);
    }
}

#endif

}  // namespace trawler::matcherDetail
