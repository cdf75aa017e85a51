#include "search/match/matcher.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "search/match/ascii_fold.h"
#include "search/match/byte_rank.h"
#include "search/match/literal_set.h"
#include "search/match/simd_target.h"

namespace trawler {

namespace matcherDetail {

struct Plan {
    std::unique_ptr<unsigned char[]> needle;
    std::size_t size = 0;
    Matcher::Engine engine = Matcher::Engine::scalar;

    // Prefilter: the rarest needle byte and the next rarest at another offset.
    // With `fold` the needle is stored folded, and a key byte that is a letter
    // has its case bit (0x20) in or1/or2: (c | 0x20) == 'a' holds exactly for
    // 'a' and 'A', so one OR and one compare test both cases.
    std::size_t off1 = 0, off2 = 0;
    unsigned char byte1 = 0, byte2 = 0;
    unsigned char or1 = 0, or2 = 0;
    bool fold = false;

    // Two-Way: the needle is split at `crit` (a critical factorisation);
    // `period` is the period of the whole needle when `periodic`, otherwise a
    // safe shift after a mismatch in the left part.
    std::size_t crit = 0;
    std::size_t period = 1;
    bool periodic = false;
};

}  // namespace matcherDetail

namespace {

using matcherDetail::Plan;
using Engine = Matcher::Engine;
constexpr std::size_t npos = Matcher::npos;

// Verification is counted in bytes compared, plus a fixed charge per
// candidate for the bookkeeping around it. While the count stays within
// kWorkPerByte per haystack byte passed, plus slack, the prefilter is
// winning; past it the input is repetitive enough that Two-Way, linear
// whatever the input, is faster. The slack grows with the needle so that one
// near miss of a long needle (a copied file with one byte changed) does not
// cost the rest of the call its vector loop; the prefilter's work is still
// bounded by kWorkPerByte * n + O(m).
constexpr std::size_t kCandidateCost = 16;
constexpr std::size_t kWorkPerByte = 4;
constexpr std::size_t kWorkSlack = 4096;
constexpr std::size_t kWorkSlackPerNeedleByte = 4;

// Where a search ended: `done` with `pos` (npos when proven absent), or not yet.
struct Outcome {
    bool done;
    std::size_t pos;
};

// Per-call state of the prefilter's guard; find() is const and reentrant.
// Counted in 64 bits: four times a haystack offset overflows a 32-bit size_t.
struct Guard {
    explicit Guard(std::size_t m)
        : slack(kWorkSlack + kWorkSlackPerNeedleByte * std::uint64_t{m}) {}
    // Work allowed by the time candidate `pos` is reached.
    std::uint64_t budget(std::size_t pos) const {
        return kWorkPerByte * std::uint64_t{pos} + slack;
    }

    std::uint64_t slack;
    std::uint64_t cost = 0;
};

// Index of the maximal suffix of x[0, m) under byte order (or its reverse,
// when `reversed`), as a start offset, and the period of that suffix.
std::pair<std::size_t, std::size_t> maximalSuffix(const unsigned char* x, std::size_t m,
                                                  bool reversed) {
    // The textbook loop keeps indices one below these, starting at -1.
    std::size_t start = 0;  // start of the best suffix so far
    std::size_t j = 1;      // start of the suffix being compared against it
    std::size_t k = 1;
    std::size_t p = 1;
    while (j + k - 1 < m) {
        const unsigned char a = x[j + k - 1];
        const unsigned char b = x[start + k - 1];
        if (reversed ? a > b : a < b) {
            j += k;
            k = 1;
            p = j - start;
        } else if (a == b) {
            if (k != p) {
                ++k;
            } else {
                j += p;
                k = 1;
            }
        } else {
            start = j;
            j = start + 1;
            k = p = 1;
        }
    }
    return {start, p};
}

void prepareTwoWay(Plan& plan) {
    const unsigned char* x = plan.needle.get();
    const std::size_t m = plan.size;
    const auto [s1, p1] = maximalSuffix(x, m, false);
    const auto [s2, p2] = maximalSuffix(x, m, true);
    // The later of the two maximal suffixes gives a critical factorisation.
    plan.crit = s1 >= s2 ? s1 : s2;
    const std::size_t p = s1 >= s2 ? p1 : p2;
    // p is the suffix's period, so crit + p <= m and the compare stays inside.
    if (std::memcmp(x, x + p, plan.crit) == 0) {
        plan.periodic = true;
        plan.period = p;
    } else {
        plan.periodic = false;
        plan.period = std::max(plan.crit, m - plan.crit) + 1;
    }
}

// A haystack byte as the needle holds it: folded when the search ignores case.
template <bool Fold>
inline unsigned char at(const unsigned char* y, std::size_t i) {
    if constexpr (Fold) {
        return matcherDetail::kFoldTable[y[i]];
    } else {
        return y[i];
    }
}

// Two-Way (Crochemore-Perrin) from candidate position `from` on: linear in
// n whatever the bytes, constant extra space. Folding both sides keeps it
// exact for ignored case: the factorisation is of the folded needle, and the
// algorithm only ever asks whether two bytes are equal.
template <bool Fold>
std::size_t twoWay(const Plan& plan, const char* hay, std::size_t n, std::size_t from) {
    const unsigned char* x = plan.needle.get();
    const auto* y = reinterpret_cast<const unsigned char*>(hay);
    const std::size_t m = plan.size;
    const std::size_t crit = plan.crit;
    const std::size_t period = plan.period;
    const std::size_t last = n - m;
    std::size_t pos = from;
    if (plan.periodic) {
        // `mem`: the needle prefix already known to match after a full shift.
        std::size_t mem = 0;
        while (pos <= last) {
            std::size_t i = std::max(crit, mem);
            while (i < m && x[i] == at<Fold>(y, pos + i)) ++i;
            if (i < m) {
                pos += i - crit + 1;
                mem = 0;
                continue;
            }
            i = crit;
            while (i > mem && x[i - 1] == at<Fold>(y, pos + i - 1)) --i;
            if (i <= mem) return pos;
            pos += period;
            mem = m - period;
        }
    } else {
        while (pos <= last) {
            std::size_t i = crit;
            while (i < m && x[i] == at<Fold>(y, pos + i)) ++i;
            if (i < m) {
                pos += i - crit + 1;
                continue;
            }
            i = crit;
            while (i > 0 && x[i - 1] == at<Fold>(y, pos + i - 1)) --i;
            if (i == 0) return pos;
            pos += period;
        }
    }
    return npos;
}

// Whether the needle sits at `at`, charging the bytes compared. Long needles
// are compared in doubling pieces so an early mismatch costs little and the
// charge stays within twice the bytes that actually matched.
// Compares n haystack bytes at y with the folded needle bytes at x.
bool equalFolded(const char* y, const unsigned char* x, std::size_t n) {
    const auto* u = reinterpret_cast<const unsigned char*>(y);
    for (std::size_t i = 0; i < n; ++i) {
        if (matcherDetail::kFoldTable[u[i]] != x[i]) return false;
    }
    return true;
}

template <bool Fold>
bool equalBytes(const char* y, const unsigned char* x, std::size_t n) {
    if constexpr (Fold) {
        return equalFolded(y, x, n);
    } else {
        return std::memcmp(y, x, n) == 0;
    }
}

template <bool Fold>
bool verify(const Plan& plan, const char* at, Guard& guard) {
    const std::size_t m = plan.size;
    const unsigned char* x = plan.needle.get();
    if (m <= 64) {
        guard.cost += kCandidateCost + m;
        return equalBytes<Fold>(at, x, m);
    }
    guard.cost += kCandidateCost;
    std::size_t done = 0;
    std::size_t piece = 64;
    while (done < m) {
        const std::size_t len = std::min(piece, m - done);
        guard.cost += len;
        if (!equalBytes<Fold>(at + done, x + done, len)) return false;
        done += len;
        piece *= 2;
    }
    return true;
}

// Checks a candidate whose two key bytes matched. Once verification has cost
// more than the budget for the bytes passed, Two-Way takes over the rest.
template <bool Fold>
Outcome check(const Plan& plan, const char* hay, std::size_t n, std::size_t cand, Guard& guard) {
    if (verify<Fold>(plan, hay + cand, guard)) return {true, cand};
    if (guard.cost > guard.budget(cand)) {
        return {true, twoWay<Fold>(plan, hay, n, cand + 1)};
    }
    return {false, 0};
}

// The scalar loop for ignored case: both key bytes tested at each position,
// since memchr knows one byte value only.
std::size_t findScalarFolded(const Plan& plan, const char* hay, std::size_t n, Guard& guard) {
    const std::size_t last = n - plan.size;
    const auto* y = reinterpret_cast<const unsigned char*>(hay);
    for (std::size_t cand = 0; cand <= last; ++cand) {
        if ((y[cand + plan.off1] | plan.or1) != plan.byte1) continue;
        if ((y[cand + plan.off2] | plan.or2) != plan.byte2) continue;
        const Outcome o = check<true>(plan, hay, n, cand, guard);
        if (o.done) return o.pos;
    }
    return npos;
}

// Portable prefilter: memchr (itself vectorised in any decent libc) for the
// rarest byte, then the second key byte, then the whole needle.
template <bool Fold>
std::size_t findScalar(const Plan& plan, const char* hay, std::size_t n, Guard& guard) {
    if constexpr (Fold) return findScalarFolded(plan, hay, n, guard);
    const std::size_t last = n - plan.size;
    const char* key1 = hay + plan.off1;
    const auto key2 = static_cast<char>(plan.byte2);
    std::size_t pos = 0;
    while (pos <= last) {
        const void* hit = std::memchr(key1 + pos, plan.byte1, last - pos + 1);
        if (hit == nullptr) return npos;
        const auto cand = static_cast<std::size_t>(static_cast<const char*>(hit) - key1);
        if (hay[cand + plan.off2] == key2) {
            const Outcome o = check<false>(plan, hay, n, cand, guard);
            if (o.done) return o.pos;
        } else {
            guard.cost += kCandidateCost;
            if (guard.cost > guard.budget(cand)) {
                return twoWay<false>(plan, hay, n, cand + 1);
            }
        }
        pos = cand + 1;
    }
    return npos;
}

#if defined(TRAWLER_SIMD_X86)

// Candidates from a vector compare: bit i set means position base + i.
template <bool Fold>
Outcome drain(const Plan& plan, const char* hay, std::size_t n, std::uint64_t mask,
              std::size_t base, Guard& guard) {
    while (mask != 0) {
        const Outcome o = check<Fold>(plan, hay, n, base + std::countr_zero(mask), guard);
        if (o.done) return o;
        mask &= mask - 1;
    }
    return {false, 0};
}

#define TRAWLER_SSE2 __attribute__((target("sse2"), always_inline))

// The key bytes and, for ignored case, the case bits ORed in before comparing.
struct KeysSse2 {
    __m128i v1, v2, or1, or2;
};

// Positions p..p+15 where both key bytes match, as a byte mask.
template <bool Fold>
TRAWLER_SSE2 inline __m128i pairSse2(const char* h1, const char* h2, std::size_t p,
                                     const KeysSse2& k) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h1 + p));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h2 + p));
    if constexpr (Fold) {
        a = _mm_or_si128(a, k.or1);
        b = _mm_or_si128(b, k.or2);
    }
    return _mm_and_si128(_mm_cmpeq_epi8(a, k.v1), _mm_cmpeq_epi8(b, k.v2));
}

TRAWLER_SSE2 inline std::uint32_t bitsSse2(__m128i m) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(m));
}

// "Packed pair" prefilter: each step compares both key bytes at 16 positions
// and only positions where both agree reach verification. The final step
// reloads the last 16 positions and drops those already seen, so there is no
// byte-by-byte tail.
template <bool Fold>
__attribute__((target("sse2"))) TRAWLER_SIMD_REALIGN std::size_t findSse2(const Plan& plan,
                                                                          const char* hay,
                                                                          std::size_t n) {
    constexpr std::size_t W = 16;
    Guard guard(plan.size);
    const std::size_t last = n - plan.size;
    if (last + 1 < W) return findScalar<Fold>(plan, hay, n, guard);
    const KeysSse2 k{
        _mm_set1_epi8(static_cast<char>(plan.byte1)), _mm_set1_epi8(static_cast<char>(plan.byte2)),
        _mm_set1_epi8(static_cast<char>(plan.or1)), _mm_set1_epi8(static_cast<char>(plan.or2))};
    const char* h1 = hay + plan.off1;
    const char* h2 = hay + plan.off2;
    const std::size_t end = last - (W - 1);  // the last full step starts here
    std::size_t p = 0;
    for (; p + W <= end; p += 2 * W) {
        const __m128i m0 = pairSse2<Fold>(h1, h2, p, k);
        const __m128i m1 = pairSse2<Fold>(h1, h2, p + W, k);
        if (bitsSse2(_mm_or_si128(m0, m1)) == 0) continue;
        if (const std::uint32_t mask = bitsSse2(m0)) {
            const Outcome o = drain<Fold>(plan, hay, n, mask, p, guard);
            if (o.done) return o.pos;
        }
        if (const std::uint32_t mask = bitsSse2(m1)) {
            const Outcome o = drain<Fold>(plan, hay, n, mask, p + W, guard);
            if (o.done) return o.pos;
        }
    }
    for (; p <= end; p += W) {
        if (const std::uint32_t mask = bitsSse2(pairSse2<Fold>(h1, h2, p, k))) {
            const Outcome o = drain<Fold>(plan, hay, n, mask, p, guard);
            if (o.done) return o.pos;
        }
    }
    if (p <= last) {
        const std::uint32_t mask = bitsSse2(pairSse2<Fold>(h1, h2, end, k)) >> (p - end);
        const Outcome o = drain<Fold>(plan, hay, n, mask, p, guard);
        if (o.done) return o.pos;
    }
    return npos;
}

#endif

#if defined(TRAWLER_SIMD_AVX2)

#define TRAWLER_AVX2 __attribute__((target("avx2"), always_inline))

struct KeysAvx2 {
    __m256i v1, v2, or1, or2;
};

template <bool Fold>
TRAWLER_AVX2 inline __m256i pairAvx2(const char* h1, const char* h2, std::size_t p,
                                     const KeysAvx2& k) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h1 + p));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h2 + p));
    if constexpr (Fold) {
        a = _mm256_or_si256(a, k.or1);
        b = _mm256_or_si256(b, k.or2);
    }
    return _mm256_and_si256(_mm256_cmpeq_epi8(a, k.v1), _mm256_cmpeq_epi8(b, k.v2));
}

TRAWLER_AVX2 inline std::uint32_t bitsAvx2(__m256i m) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(m));
}

// The loop of findSse2, 32 positions a step.
template <bool Fold>
__attribute__((target("avx2"))) std::size_t findAvx2(const Plan& plan, const char* hay,
                                                     std::size_t n) {
    constexpr std::size_t W = 32;
    Guard guard(plan.size);
    const std::size_t last = n - plan.size;
    if (last + 1 < W) return findScalar<Fold>(plan, hay, n, guard);
    const KeysAvx2 k{_mm256_set1_epi8(static_cast<char>(plan.byte1)),
                     _mm256_set1_epi8(static_cast<char>(plan.byte2)),
                     _mm256_set1_epi8(static_cast<char>(plan.or1)),
                     _mm256_set1_epi8(static_cast<char>(plan.or2))};
    const char* h1 = hay + plan.off1;
    const char* h2 = hay + plan.off2;
    const std::size_t end = last - (W - 1);
    std::size_t p = 0;
    // Four steps a test: a rare pair leaves nearly every test empty, and one
    // branch for 128 positions spends fewer instructions a byte than one for 64.
    for (; p + 3 * W <= end; p += 4 * W) {
        const __m256i m0 = pairAvx2<Fold>(h1, h2, p, k);
        const __m256i m1 = pairAvx2<Fold>(h1, h2, p + W, k);
        const __m256i m2 = pairAvx2<Fold>(h1, h2, p + 2 * W, k);
        const __m256i m3 = pairAvx2<Fold>(h1, h2, p + 3 * W, k);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m2, m3));
        if (_mm256_testz_si256(any, any)) continue;
        const __m256i steps[4] = {m0, m1, m2, m3};
        for (std::size_t step = 0; step < 4; ++step) {
            if (const std::uint32_t mask = bitsAvx2(steps[step])) {
                const Outcome o = drain<Fold>(plan, hay, n, mask, p + step * W, guard);
                if (o.done) return o.pos;
            }
        }
    }
    for (; p + W <= end; p += 2 * W) {
        const __m256i m0 = pairAvx2<Fold>(h1, h2, p, k);
        const __m256i m1 = pairAvx2<Fold>(h1, h2, p + W, k);
        const __m256i any = _mm256_or_si256(m0, m1);
        if (_mm256_testz_si256(any, any)) continue;
        if (const std::uint32_t mask = bitsAvx2(m0)) {
            const Outcome o = drain<Fold>(plan, hay, n, mask, p, guard);
            if (o.done) return o.pos;
        }
        if (const std::uint32_t mask = bitsAvx2(m1)) {
            const Outcome o = drain<Fold>(plan, hay, n, mask, p + W, guard);
            if (o.done) return o.pos;
        }
    }
    for (; p <= end; p += W) {
        if (const std::uint32_t mask = bitsAvx2(pairAvx2<Fold>(h1, h2, p, k))) {
            const Outcome o = drain<Fold>(plan, hay, n, mask, p, guard);
            if (o.done) return o.pos;
        }
    }
    if (p <= last) {
        const std::uint32_t mask = bitsAvx2(pairAvx2<Fold>(h1, h2, end, k)) >> (p - end);
        const Outcome o = drain<Fold>(plan, hay, n, mask, p, guard);
        if (o.done) return o.pos;
    }
    return npos;
}

#endif

#if defined(TRAWLER_SIMD_AVX512)

#define TRAWLER_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline))

struct KeysAvx512 {
    __m512i v1, v2, or1, or2;
};

// Zero in exactly the bytes of positions p..p+63 where both key bytes
// match: each side is XORed with its key, and the two ORed. Ternary logic
// does the second XOR and the OR in one instruction, which leaves the
// compares into mask registers (one a cycle here) out of the loop's body.
template <bool Fold>
TRAWLER_AVX512 inline __m512i missAvx512(__m512i a, __m512i b, const KeysAvx512& k) {
    if constexpr (Fold) {
        // (x | or) ^ key for each side, then their OR.
        const __m512i da = _mm512_ternarylogic_epi64(a, k.or1, k.v1, 0x56);
        const __m512i db = _mm512_ternarylogic_epi64(b, k.or2, k.v2, 0x56);
        return _mm512_or_si512(da, db);
    } else {
        // (a ^ v1) | (b ^ v2).
        return _mm512_ternarylogic_epi64(_mm512_xor_si512(a, k.v1), b, k.v2, 0xF6);
    }
}

template <bool Fold>
TRAWLER_AVX512 inline __m512i missAvx512(const char* h1, const char* h2, std::size_t p,
                                         const KeysAvx512& k) {
    return missAvx512<Fold>(_mm512_loadu_si512(h1 + p), _mm512_loadu_si512(h2 + p), k);
}

// The misses of an aligned block when the farther key lies `by` bytes on:
// its bytes are taken from the block and the one after it.
template <bool Fold>
TRAWLER_AVX512 inline __m512i nearMissAvx512(__m512i block, __m512i after, __m512i by,
                                             const KeysAvx512& k) {
    return missAvx512<Fold>(block, _mm512_permutex2var_epi8(block, by, after), k);
}

TRAWLER_AVX512 inline std::uint64_t hitsAvx512(__m512i miss) {
    return _mm512_testn_epi8_mask(miss, miss);
}

// The hits among the first `count` (< 64) positions from p. Masked loads
// touch no byte outside them, so a short range needs no scalar loop and the
// last step reads nothing twice.
template <bool Fold>
TRAWLER_AVX512 inline std::uint64_t partAvx512(const char* h1, const char* h2, std::size_t p,
                                               std::size_t count, const KeysAvx512& k) {
    const __mmask64 live = (std::uint64_t{1} << count) - 1;
    const __m512i miss = missAvx512<Fold>(_mm512_maskz_loadu_epi8(live, h1 + p),
                                          _mm512_maskz_loadu_epi8(live, h2 + p), k);
    // Lanes outside the range load as zero, which may be a key byte.
    return _mm512_mask_testn_epi8_mask(live, miss, miss);
}

// Four steps of 64 positions from p, tested at once through the bytewise
// minimum of their misses (zero where any is zero), then one by one. The
// misses come by value: indexing an array of them would keep it in memory.
template <bool Fold>
TRAWLER_AVX512 inline Outcome fourAvx512(const Plan& plan, const char* hay, std::size_t n,
                                         std::size_t p, __m512i m0, __m512i m1, __m512i m2,
                                         __m512i m3, Guard& guard) {
    constexpr std::size_t W = 64;
    const __m512i least = _mm512_min_epu8(_mm512_min_epu8(m0, m1), _mm512_min_epu8(m2, m3));
    if (hitsAvx512(least) == 0) return {false, 0};
    const std::uint64_t hits[4] = {hitsAvx512(m0), hitsAvx512(m1), hitsAvx512(m2), hitsAvx512(m3)};
    for (std::size_t step = 0; step < 4; ++step) {
        if (hits[step] != 0) {
            const Outcome o = drain<Fold>(plan, hay, n, hits[step], p + step * W, guard);
            if (o.done) return o;
        }
    }
    return {false, 0};
}

// The loop of findAvx2, 64 positions a step. Unaligned 64-byte loads span
// two cache lines, so where the key bytes lie less than a step apart both
// come from one stream of aligned loads: the nearer key's bytes as loaded,
// the farther's shifted out of two neighbouring loads by one permute.
template <bool Fold>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t findAvx512(const Plan& plan,
                                                                              const char* hay,
                                                                              std::size_t n) {
    constexpr std::size_t W = 64;
    Guard guard(plan.size);
    const std::size_t count = n - plan.size + 1;  // candidate positions
    // Side a is the key nearer the pattern's start; which key is rarer does
    // not matter once both are tested together.
    const bool swap = plan.off2 < plan.off1;
    const std::size_t offA = swap ? plan.off2 : plan.off1;
    const std::size_t offB = swap ? plan.off1 : plan.off2;
    const KeysAvx512 k{_mm512_set1_epi8(static_cast<char>(swap ? plan.byte2 : plan.byte1)),
                       _mm512_set1_epi8(static_cast<char>(swap ? plan.byte1 : plan.byte2)),
                       _mm512_set1_epi8(static_cast<char>(swap ? plan.or2 : plan.or1)),
                       _mm512_set1_epi8(static_cast<char>(swap ? plan.or1 : plan.or2))};
    const char* h1 = hay + offA;
    const char* h2 = hay + offB;
    const std::size_t gap = offB - offA;
    std::size_t p = 0;
    // The aligned loop compares the block after its last step too, so it
    // stops a step early and reads no byte past the range.
    const std::size_t head = (W - reinterpret_cast<std::uintptr_t>(h1) % W) % W;
    if (gap < W && head + 5 * W <= count) {
        if (head != 0) {
            if (const std::uint64_t mask = partAvx512<Fold>(h1, h2, 0, head, k)) {
                const Outcome o = drain<Fold>(plan, hay, n, mask, 0, guard);
                if (o.done) return o.pos;
            }
            p = head;
        }
        alignas(W) unsigned char shift[W];
        for (std::size_t i = 0; i < W; ++i) shift[i] = static_cast<unsigned char>(gap + i);
        const __m512i by = _mm512_load_si512(shift);
        __m512i next = _mm512_load_si512(h1 + p);
        for (; p + 5 * W <= count; p += 4 * W) {
            const __m512i b0 = next;
            const __m512i b1 = _mm512_load_si512(h1 + p + W);
            const __m512i b2 = _mm512_load_si512(h1 + p + 2 * W);
            const __m512i b3 = _mm512_load_si512(h1 + p + 3 * W);
            next = _mm512_load_si512(h1 + p + 4 * W);
            const Outcome o = fourAvx512<Fold>(plan, hay, n, p, nearMissAvx512<Fold>(b0, b1, by, k),
                                               nearMissAvx512<Fold>(b1, b2, by, k),
                                               nearMissAvx512<Fold>(b2, b3, by, k),
                                               nearMissAvx512<Fold>(b3, next, by, k), guard);
            if (o.done) return o.pos;
        }
    }
    for (; p + 4 * W <= count; p += 4 * W) {
        const Outcome o = fourAvx512<Fold>(
            plan, hay, n, p, missAvx512<Fold>(h1, h2, p, k), missAvx512<Fold>(h1, h2, p + W, k),
            missAvx512<Fold>(h1, h2, p + 2 * W, k), missAvx512<Fold>(h1, h2, p + 3 * W, k), guard);
        if (o.done) return o.pos;
    }
    for (; p + W <= count; p += W) {
        if (const std::uint64_t mask = hitsAvx512(missAvx512<Fold>(h1, h2, p, k))) {
            const Outcome o = drain<Fold>(plan, hay, n, mask, p, guard);
            if (o.done) return o.pos;
        }
    }
    if (p < count) {
        if (const std::uint64_t mask = partAvx512<Fold>(h1, h2, p, count - p, k)) {
            const Outcome o = drain<Fold>(plan, hay, n, mask, p, guard);
            if (o.done) return o.pos;
        }
    }
    return npos;
}

#endif

Engine resolve(Engine wanted) {
    bool hasAvx512 = false;
    bool hasAvx2 = false;
    bool hasSse2 = false;
#if defined(TRAWLER_SIMD_X86)
    __builtin_cpu_init();
    hasSse2 = __builtin_cpu_supports("sse2");
#if defined(TRAWLER_SIMD_AVX2)
    hasAvx2 = __builtin_cpu_supports("avx2");
#endif
#if defined(TRAWLER_SIMD_AVX512)
    hasAvx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                __builtin_cpu_supports("avx512vbmi");
#endif
#endif
    if (wanted == Engine::best) wanted = Engine::avx512;
    if (wanted == Engine::avx512 && !hasAvx512) wanted = Engine::avx2;
    if (wanted == Engine::avx2 && !hasAvx2) wanted = Engine::sse2;
    if (wanted == Engine::sse2 && !hasSse2) wanted = Engine::scalar;
    return wanted;
}

// The single-pattern plan: key bytes by rarity, Two-Way's factorisation.
std::unique_ptr<Plan> makePlan(std::string_view pattern, bool ignoreCase, Engine engine) {
    const std::size_t m = pattern.size();
    auto plan = std::make_unique<Plan>();
    plan->size = m;
    plan->needle = std::make_unique_for_overwrite<unsigned char[]>(m + 1);
    // An empty pattern may come with no storage at all.
    if (m != 0) std::memcpy(plan->needle.get(), pattern.data(), m);
    plan->engine = resolve(engine);
    unsigned char* x = plan->needle.get();
    // Folding matters only where the pattern has a letter.
    plan->fold = ignoreCase && std::any_of(x, x + m, matcherDetail::isAsciiLetter);
    if (plan->fold) std::transform(x, x + m, x, matcherDetail::foldByte);
    // Rank of a byte as searched for: a folded letter is as common as its
    // commoner case.
    auto rank = [&plan](unsigned char c) {
        const std::uint8_t r = matcherDetail::kByteRank[c];
        if (!plan->fold || !matcherDetail::isAsciiLetter(c)) return r;
        return std::max(r, matcherDetail::kByteRank[c & ~0x20U]);
    };
    if (m >= 2) {
        auto rarer = [&](std::size_t a, std::size_t b) { return rank(x[a]) < rank(x[b]); };
        std::size_t off1 = 0;
        for (std::size_t i = 1; i < m; ++i) {
            if (rarer(i, off1)) off1 = i;
        }
        std::size_t off2 = off1 == 0 ? 1 : 0;
        for (std::size_t i = 0; i < m; ++i) {
            if (i != off1 && rarer(i, off2)) off2 = i;
        }
        plan->off1 = off1;
        plan->off2 = off2;
    }
    // A one-byte folded pattern compares the same byte twice.
    if (m >= 1) {
        plan->byte1 = x[plan->off1];
        plan->byte2 = x[plan->off2];
    }
    if (plan->fold) {
        plan->or1 = matcherDetail::isAsciiLetter(plan->byte1) ? 0x20 : 0;
        plan->or2 = matcherDetail::isAsciiLetter(plan->byte2) ? 0x20 : 0;
    }
    if (m >= 2 || plan->fold) prepareTwoWay(*plan);
    return plan;
}

template <bool Fold>
std::size_t findWith(const Plan& plan, const char* data, std::size_t length) {
    switch (plan.engine) {
#if defined(TRAWLER_SIMD_AVX512)
        case Engine::avx512:
            return findAvx512<Fold>(plan, data, length);
#endif
#if defined(TRAWLER_SIMD_AVX2)
        case Engine::avx2:
            return findAvx2<Fold>(plan, data, length);
#endif
#if defined(TRAWLER_SIMD_X86)
        case Engine::sse2:
            return findSse2<Fold>(plan, data, length);
#endif
        case Engine::twoWay:
            return twoWay<Fold>(plan, data, length, 0);
        default: {
            Guard guard(plan.size);
            return findScalar<Fold>(plan, data, length, guard);
        }
    }
}

// The patterns sorted, without repeats. Sorted by their first eight bytes
// as one big-endian number, compared whole only on a tie, and moved once: a
// sort of the strings themselves, comparing and swapping each as it goes,
// was a third of preparing 10,000 identifiers.
std::vector<std::string> sortedDistinct(std::vector<std::string> patterns) {
    struct Key {
        std::uint64_t head;
        std::uint32_t index;
    };
    std::vector<Key> keys;
    keys.reserve(patterns.size());
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        const std::string& p = patterns[i];
        std::uint64_t head = 0;
        for (std::size_t j = 0; j < 8; ++j) {
            head = head << 8 | (j < p.size() ? static_cast<unsigned char>(p[j]) : 0U);
        }
        keys.push_back({head, static_cast<std::uint32_t>(i)});
    }
    // A shorter pattern pads with zeros, so a smaller head is a smaller string.
    std::sort(keys.begin(), keys.end(), [&patterns](const Key& a, const Key& b) {
        if (a.head != b.head) return a.head < b.head;
        return patterns[a.index] < patterns[b.index];
    });
    std::vector<std::string> sorted;
    sorted.reserve(keys.size());
    for (const Key& k : keys) {
        std::string& p = patterns[k.index];
        if (sorted.empty() || sorted.back() != p) sorted.push_back(std::move(p));
    }
    return sorted;
}

}  // namespace

Matcher::Matcher(std::string_view pattern) : Matcher(pattern, Engine::best) {}

Matcher::Matcher(std::string_view pattern, Engine engine)
    : size_(pattern.size()), plan_(makePlan(pattern, false, engine)) {}

Matcher::Matcher(const PatternSet& set, Engine engine) {
    // Patterns equal but for case are one pattern when case is ignored, and
    // duplicates add nothing; an empty pattern makes the set the empty
    // pattern, found everywhere.
    std::vector<std::string> distinct = set.patterns;
    if (set.ignoreCase) {
        for (std::string& p : distinct) {
            std::transform(p.begin(), p.end(), p.begin(), [](char c) {
                return static_cast<char>(matcherDetail::foldByte(static_cast<unsigned char>(c)));
            });
        }
    }
    distinct = sortedDistinct(std::move(distinct));
    if (distinct.empty() || distinct.front().empty()) {
        size_ = 0;
        plan_ = makePlan({}, false, engine);
    } else if (distinct.size() == 1) {
        size_ = distinct.front().size();
        plan_ = makePlan(distinct.front(), set.ignoreCase, engine);
    } else {
        set_ = std::make_unique<const matcherDetail::LiteralSet>(std::move(distinct),
                                                                 set.ignoreCase, resolve(engine));
        size_ = set_->longest();
    }
}

Matcher::~Matcher() = default;

std::size_t Matcher::tableBytes() const {
    return set_ ? set_->tableBytes() : sizeof(Plan) + plan_->size + 1;
}

Matcher::Engine Matcher::engine() const { return set_ ? set_->engine() : plan_->engine; }

std::size_t Matcher::find(const char* data, std::size_t length) const {
    if (set_) return set_->find(data, length);
    if (size_ == 0) return 0;
    if (length < size_) return npos;
    const Plan& plan = *plan_;
    if (plan.fold) return findWith<true>(plan, data, length);
    if (size_ == 1) {
        const void* hit = std::memchr(data, plan.needle[0], length);
        return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data) : npos;
    }
    return findWith<false>(plan, data, length);
}

}  // namespace trawler
