#include "search/match/literal_set.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "search/match/ascii_fold.h"
#include "search/match/simd_target.h"

// What every hit of the hashed loop runs, inlined there: a call apiece was
// 6 % of the instructions of a search for 1,000 identifiers.
#if defined(__GNUC__)
#define TRAWLER_SET_HOT inline __attribute__((always_inline))
#else
#define TRAWLER_SET_HOT inline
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

constexpr std::uint32_t kHashLo = 0x9E3779B1U;
constexpr std::uint32_t kHashHi = 0x85EBCA77U;

using Outcome = LiteralSet::Outcome;

std::uint64_t loadWord(const char* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The (up to) eight bytes at pos, zero past n.
std::uint64_t wordAt(const char* data, std::size_t n, std::size_t pos) {
    if (n - pos >= 8) return loadWord(data + pos);
    char padded[8] = {};
    std::memcpy(padded, data + pos, n - pos);
    return loadWord(padded);
}

// The first k (at most 8) bytes of p as a word, the rest zero: as loadWord
// reads them from a haystack.
std::uint64_t prefixWord(std::string_view p, std::size_t k) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < k; ++i) {
        v |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    }
    return v;
}

bool ssse3Available() {
#if defined(TRAWLER_SIMD_X86)
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
#else
    return false;
#endif
}

}  // namespace

struct LiteralSet::Guard {
    Guard(std::size_t longest, std::uint64_t extra)
        : slack(kWorkSlack + 4 * std::uint64_t{longest} + extra) {}
    bool spent(std::size_t pos) const { return cost > kWorkPerByte * std::uint64_t{pos} + slack; }

    std::uint64_t slack;
    std::uint64_t cost = 0;
};

LiteralSet::LiteralSet(std::vector<std::string> patterns, bool ignoreCase, Matcher::Engine engine)
    : patterns_(std::move(patterns)), fold_(ignoreCase), engine_(engine) {
    if (engine_ == Matcher::Engine::avx512) {
        wide_ = true;
        engine_ = Matcher::Engine::avx2;
    }
    shortest_ = patterns_.front().size();
    for (const std::string& p : patterns_) {
        shortest_ = std::min(shortest_, p.size());
        longest_ = std::max(longest_, p.size());
        patternBytes_ += p.size();
    }
    const bool vector =
        (engine_ == Matcher::Engine::avx2 || engine_ == Matcher::Engine::sse2) && ssse3Available();
    // With AVX2, patterns of 8 bytes or more go to the hashed loop sooner:
    // at a stride of four it passes the masks from about two dozen on.
    const bool strided = engine_ == Matcher::Engine::avx2 && shortest_ >= 8;
    teddy_ = vector && patterns_.size() <= (strided ? kTeddyLimitLong : kTeddyLimit);
    // Without the masks, the vector loop left is the hashed one, for AVX2.
    if (engine_ == Matcher::Engine::sse2 && !teddy_) engine_ = Matcher::Engine::scalar;
    if (teddy_) {
        // Sorted patterns split into eight runs: neighbours share first
        // bytes, so a bucket's masks stay narrow.
        maskBytes_ = std::min<std::size_t>(4, shortest_);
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
        prepareHeads();
        return;
    }
    if (engine_ == Matcher::Engine::twoWay) return;
    // Every occurrence of a pattern holds its windows at offsets 0 to
    // stride_ - 1, so testing every stride_-th position finds it, by windows
    // of shortest_ - stride_ + 1 bytes. Shorter windows turn up in text more
    // often, and each pattern brings stride_ of them: on kernel identifiers
    // a stride of four took 1,000 patterns of 8 bytes or more from 1.2 GB/s
    // (every position) to 2.8 (a stride of two: 2.2); the two strides were
    // even at 2,000, and beyond, a stride of two is the faster (10,000: 1.3
    // against 1.0), its windows' hits costing less than the positions saved.
    stride_ = shortest_ >= 8 && patterns_.size() <= kStrideFourLimit ? 4 : shortest_ >= 6 ? 2 : 1;
    window_ = std::min<std::size_t>(8, shortest_ - stride_ + 1);
    const std::uint64_t mask =
        window_ == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * window_)) - 1;
    const std::uint64_t foldBits = fold_ ? 0x2020202020202020ULL & mask : 0;
    // The bytes a tested window may hold: those of the patterns' first
    // stride_ + window_ - 1, both cases of a letter when case is ignored.
    // Where no space, line feed or byte from 0x80 up is among them (a list of
    // identifiers, of words), most windows of text have a byte that is not,
    // and the vector loop looks up only the others. Not at a stride of four,
    // whose lookups are few enough already: 1,000 kernel identifiers
    // searched their files 18 % slower with the classes.
    bool byteSeen[256] = {};
    for (const std::string& p : patterns_) {
        for (std::size_t j = 0; j < stride_ + window_ - 1; ++j) {
            const auto c = static_cast<unsigned char>(p[j]);
            byteSeen[c] = true;
            if (fold_ && isAsciiLetter(c)) byteSeen[c & ~0x20U] = true;
        }
    }
    classable_ = !byteSeen[static_cast<unsigned char>(' ')] &&
                 !byteSeen[static_cast<unsigned char>('\n')] &&
                 std::none_of(byteSeen + 0x80, byteSeen + 256, [](bool seen) { return seen; });
    classed_ = stride_ <= 2 && classable_;
    for (unsigned c = 0; c < 0x80; ++c) {
        if (byteSeen[c]) classes_[c & 15] |= static_cast<std::uint8_t>(1U << (c >> 4));
        classBytes_[c] = byteSeen[c] ? 0xff : 0;
    }
    maskLo_ = static_cast<std::uint32_t>(mask);
    maskHi_ = static_cast<std::uint32_t>(mask >> 32);
    foldLo_ = static_cast<std::uint32_t>(foldBits);
    foldHi_ = static_cast<std::uint32_t>(foldBits >> 32);
    // About 1 bit in 256 set, so few positions probe: 128 KiB of bitmap for
    // 1,000 patterns, 256 KiB at most. The bitmaps share the core's cache
    // with the text just read: 10,000 kernel identifiers searched their
    // files 13 % faster with this one at 256 KiB than at 512, and the
    // confirming ones at 64 KiB each than at 512.
    const std::size_t count = patterns_.size() * stride_;
    hashBits_ = 16;
    while (hashBits_ < 21 && (std::size_t{1} << hashBits_) < 256 * count) ++hashBits_;
    confirmBits_ = std::min(hashBits_, 19U);
    bitmap_.assign((std::size_t{1} << hashBits_) / 32, 0);
    // The window of each pattern at each offset a tested position may fall
    // on: window i * stride_ + back is pattern i's, back bytes into it.
    std::vector<std::uint32_t> hashes(count);
    for (std::size_t w = 0; w < count; ++w) {
        const std::string_view p = patterns_[w / stride_];
        const std::uint32_t h = windowHash(prefixWord(p.substr(w % stride_), window_));
        bitmap_[h / 32] |= std::uint32_t{1} << (h % 32);
        hashes[w] = h;
    }
    // A pattern has eight bytes at every offset below stride_ once it is
    // stride_ + 7 long. On kernel identifiers, 1,000 of them at a stride of
    // four (windows of 5 bytes): 3.1 % of tested positions hit, 1.1 % are
    // confirmed.
    std::size_t longPatterns = 0;
    for (const std::string& p : patterns_) longPatterns += p.size() >= stride_ + 7 ? 1 : 0;
    confirm_ = window_ < 8 && longPatterns > 0;
    if (confirm_) {
        shortWindows_.assign((std::size_t{1} << confirmBits_) / 32, 0);
        longWindows_.assign((std::size_t{1} << confirmBits_) / 32, 0);
        for (std::size_t w = 0; w < count; ++w) {
            const std::string_view p = patterns_[w / stride_];
            if (p.size() >= stride_ + 7) {
                const std::uint32_t h = longHash(prefixWord(p.substr(w % stride_), 8));
                longWindows_[h / 32] |= std::uint32_t{1} << (h % 32);
            } else {
                const std::uint32_t h = hashes[w] >> (hashBits_ - confirmBits_);
                shortWindows_[h / 32] |= std::uint32_t{1} << (h % 32);
            }
        }
    }
    // About one entry per directory slot. The entries are placed by slot
    // (a counting sort, in pattern order within one), straight into place:
    // a search reads a slot's entries whole, so no finer order helps it, and
    // a comparison sort of 20,000 entries was a fifth of preparing 10,000
    // patterns.
    directoryBits_ = 1;
    while (directoryBits_ < hashBits_ && (std::size_t{1} << directoryBits_) < count) {
        ++directoryBits_;
    }
    const unsigned slotShift = hashBits_ - directoryBits_;
    directory_.assign((std::size_t{1} << directoryBits_) + 1, 0);
    for (const std::uint32_t h : hashes) ++directory_[(h >> slotShift) + 1];
    for (std::size_t i = 1; i < directory_.size(); ++i) directory_[i] += directory_[i - 1];
    entries_.resize(count);
    std::vector<std::uint32_t> next(directory_.begin(), directory_.end() - 1);
    for (std::size_t w = 0; w < count; ++w) {
        const std::size_t i = w / stride_;
        const Head head = headOf(patterns_[i]);
        entries_[next[hashes[w] >> slotShift]++] = {
            head.value, head.mask, hashes[w] << 2 | static_cast<std::uint32_t>(w % stride_),
            static_cast<std::uint32_t>(i)};
    }
}

LiteralSet::Head LiteralSet::headOf(std::string_view p) const {
    const std::size_t k = std::min<std::size_t>(8, p.size());
    const std::uint64_t mask = k == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * k)) - 1;
    // Folding by the case bit alone lets a few non-letters through
    // ('@' for '`'); the byte-wise compare that follows is exact.
    const std::uint64_t fold = fold_ ? 0x2020202020202020ULL & mask : 0;
    return {prefixWord(p, k) | fold, mask, fold};
}

void LiteralSet::prepareHeads() {
    heads_.reserve(patterns_.size());
    for (const std::string& p : patterns_) heads_.push_back(headOf(p));
}
const LiteralAutomaton& LiteralSet::automaton() const {
    // The trie takes the patterns in any order.
    std::call_once(automatonBuilt_, [this] {
        automaton_ = std::make_unique<const LiteralAutomaton>(patterns_, fold_);
        automatonReady_.store(true, std::memory_order_release);
    });
    return *automaton_;
}

// Until the automaton is built, handing over to it costs its building too:
// about as much as the patterns have bytes, for each of which a search may
// spend a unit of verification more first. A small dense file then ends
// before the budget (with 10,000 kernel identifiers, a 3 KB table of
// IEEE802154_ATTR_ names built all 32 MiB of it).
LiteralSet::Guard LiteralSet::newGuard() const {
    const bool built = automatonReady_.load(std::memory_order_relaxed);
    return Guard(longest_, built ? 0 : patternBytes_);
}

std::size_t LiteralSet::tableBytes() const {
    std::size_t bytes = sizeof(*this) + (automaton_ ? automaton_->memoryBytes() : 0);
    for (const std::string& p : patterns_) bytes += sizeof(std::string) + p.capacity();
    return bytes +
           (bitmap_.size() + directory_.size() + shortWindows_.size() + longWindows_.size()) *
               sizeof(std::uint32_t) +
           heads_.size() * sizeof(Head) + entries_.size() * sizeof(Entry);
}

TRAWLER_SET_HOT std::uint32_t LiteralSet::windowHash(std::uint64_t window) const {
    const std::uint32_t lo = (static_cast<std::uint32_t>(window) & maskLo_) | foldLo_;
    const std::uint32_t hi = (static_cast<std::uint32_t>(window >> 32) & maskHi_) | foldHi_;
    return (lo * kHashLo ^ hi * kHashHi) >> (32 - hashBits_);
}

TRAWLER_SET_HOT std::uint32_t LiteralSet::longHash(std::uint64_t word) const {
    const std::uint64_t folded = word | (fold_ ? 0x2020202020202020ULL : 0);
    return static_cast<std::uint32_t>((folded * 0x9E3779B97F4A7C15ULL) >> (64 - confirmBits_));
}

// False only where no pattern can start at pos - stride_ + 1 to pos: none of
// the short ones has the window there, and none of the long ones its eight
// bytes (which a long one needs in the range, so none fits in fewer).
TRAWLER_SET_HOT bool LiteralSet::confirmed(const char* data, std::size_t n, std::size_t pos,
                                           std::uint32_t hash) const {
    const std::uint32_t s = hash >> (hashBits_ - confirmBits_);
    if ((shortWindows_[s / 32] >> (s % 32)) & 1) return true;
    if (n - pos < 8) return false;
    const std::uint32_t h = longHash(loadWord(data + pos));
    return (longWindows_[h / 32] >> (h % 32)) & 1;
}

// The same for the eight bytes at a position with eight of them, without a
// branch: 1 or 0.
TRAWLER_SET_HOT std::uint32_t LiteralSet::confirmedWord(std::uint64_t word,
                                                        std::uint32_t hash) const {
    const std::uint32_t h = longHash(word);
    const std::uint32_t s = hash >> (hashBits_ - confirmBits_);
    return ((shortWindows_[s / 32] >> (s % 32)) | (longWindows_[h / 32] >> (h % 32))) & 1;
}

// The bytes of pattern i past its head, at pos; the head matched already.
bool LiteralSet::restAt(const char* data, std::size_t n, std::size_t pos, std::uint32_t i,
                        Guard& guard) const {
    const std::string& p = patterns_[i];
    if (p.size() > n - pos) return false;
    if (fold_) {
        guard.cost += p.size();
        const auto* y = reinterpret_cast<const unsigned char*>(data + pos);
        std::size_t j = 0;
        while (j < p.size() && kFoldTable[y[j]] == static_cast<unsigned char>(p[j])) ++j;
        return j == p.size();
    }
    if (p.size() <= 8) return true;
    guard.cost += p.size();
    return std::memcmp(data + pos + 8, p.data() + 8, p.size() - 8) == 0;
}

bool LiteralSet::verifyAt(const char* data, std::size_t n, std::size_t pos, std::uint32_t first,
                          std::uint32_t last, Guard& guard) const {
    const std::uint64_t word = wordAt(data, n, pos);
    guard.cost += kCandidateCost + (last - first);
    for (std::uint32_t i = first; i < last; ++i) {
        if (heads_[i].matches(word) && restAt(data, n, pos, i, guard)) return true;
    }
    return false;
}

std::size_t LiteralSet::verifyEntries(const char* data, std::size_t n, std::size_t pos,
                                      std::uint32_t hash, Guard& guard) const {
    const std::uint64_t caseBits = fold_ ? 0x2020202020202020ULL : 0;
    const std::uint32_t slot = hash >> (hashBits_ - directoryBits_);
    const std::uint32_t first = directory_[slot];
    const std::uint32_t last = directory_[slot + 1];
    guard.cost += kCandidateCost + (last - first);
    for (std::uint32_t e = first; e < last; ++e) {
        const Entry& entry = entries_[e];
        if (entry.hash() != hash || entry.back() > pos) continue;
        const std::size_t start = pos - entry.back();
        const std::uint64_t word = wordAt(data, n, start);
        if (((word & entry.mask) | (caseBits & entry.mask)) == entry.value &&
            restAt(data, n, start, entry.pattern, guard)) {
            return start;
        }
    }
    return npos;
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
#if defined(TRAWLER_SIMD_AVX2)
        case Matcher::Engine::avx2:
            return teddy_ ? findTeddyAvx2(data, n) : findHashedAvx2(data, n);
#endif
#if defined(TRAWLER_SIMD_X86)
        case Matcher::Engine::sse2:
            return findTeddySsse3(data, n);
#endif
        case Matcher::Engine::twoWay:
            return automaton().findAny(data, n, 0);
        default:
            return findHashed(data, n);
    }
}

LiteralSet::Outcome LiteralSet::probe(const char* data, std::size_t n, std::size_t pos,
                                      std::uint32_t hash, Guard& guard) const {
    if (confirm_ && !confirmed(data, n, pos, hash)) return {false, 0};
    const std::size_t start = verifyEntries(data, n, pos, hash, guard);
    if (start != npos) return {true, start};
    // Every occurrence starting at pos - stride_ + 1 to pos is tested here,
    // so the automaton starts at pos.
    if (guard.spent(pos)) return {true, automaton().findAny(data, n, pos)};
    return {false, 0};
}

// One lookup per tested position. The lookups do not depend on one another,
// unlike the automaton's chain of states, so the processor overlaps them;
// four are tested at once, and only a hit among them is looked at singly.
std::size_t LiteralSet::findHashed(const char* data, std::size_t n) const {
    Guard guard = newGuard();
    return hashedFrom(data, n, 0, guard);
}

// From pos, a multiple of stride_.
std::size_t LiteralSet::hashedFrom(const char* data, std::size_t n, std::size_t pos,
                                   Guard& guard) const {
    const std::size_t s = stride_;
    const std::uint32_t* bitmap = bitmap_.data();
    auto hit = [=](std::uint32_t h) { return (bitmap[h / 32] >> (h % 32)) & 1; };
    // Whole words while eight bytes remain; the rest from a padded copy.
    for (; pos + 3 * s + 8 <= n; pos += 4 * s) {
        const std::uint32_t h0 = windowHash(loadWord(data + pos));
        const std::uint32_t h1 = windowHash(loadWord(data + pos + s));
        const std::uint32_t h2 = windowHash(loadWord(data + pos + 2 * s));
        const std::uint32_t h3 = windowHash(loadWord(data + pos + 3 * s));
        if ((hit(h0) | hit(h1) | hit(h2) | hit(h3)) == 0) continue;
        const std::uint32_t hashes[4] = {h0, h1, h2, h3};
        for (std::size_t k = 0; k < 4; ++k) {
            if (hit(hashes[k]) == 0) continue;
            const Outcome o = probe(data, n, pos + k * s, hashes[k], guard);
            if (o.done) return o.pos;
        }
    }
    for (; pos + 8 <= n; pos += s) {
        const std::uint32_t h = windowHash(loadWord(data + pos));
        if (hit(h) == 0) continue;
        const Outcome o = probe(data, n, pos, h, guard);
        if (o.done) return o.pos;
    }
    if (pos + window_ <= n) {
        char tail[16] = {};
        std::memcpy(tail, data + pos, n - pos);
        for (std::size_t i = 0; pos + i + window_ <= n; i += s) {
            const std::uint32_t h = windowHash(loadWord(tail + i));
            if (hit(h) == 0) continue;
            const Outcome o = probe(data, n, pos + i, h, guard);
            if (o.done) return o.pos;
        }
    }
    return npos;
}

// A batch's hits, offsets from p, each with its window's eight bytes in the
// range: confirmed without a branch each, then the rest verified.
TRAWLER_SET_HOT LiteralSet::Outcome LiteralSet::settle(const char* data, std::size_t n,
                                                       std::size_t p, std::size_t stride,
                                                       std::uint32_t* hits, std::size_t count,
                                                       Guard& guard) const {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t offset = hits[i];
        const std::uint64_t word = loadWord(data + p + offset);
        hits[kept] = offset;
        kept += confirm_ ? confirmedWord(word, windowHash(word)) : 1;
    }
    for (std::size_t i = 0; i < kept; ++i) {
        const std::size_t at = p + hits[i];
        const std::size_t start =
            verifyEntries(data, n, at, windowHash(loadWord(data + at)), guard);
        if (start != npos) return {true, start};
        // Hits within a step are verified out of order, so the automaton
        // starts where an occurrence tested in this batch may start.
        if (guard.spent(at)) {
            return {true, automaton().findAny(data, n, p >= stride - 1 ? p - (stride - 1) : 0)};
        }
    }
    return {false, 0};
}

// Verifies Teddy's candidates, handing over to the automaton when their
// work passes the budget.
struct LiteralSet::TeddyDrain {
    Outcome operator()(std::size_t pos, std::uint8_t buckets) {
        if (set.candidates(data, n, pos, buckets, guard) != npos) return {true, pos};
        if (guard.spent(pos)) return {true, set.automaton().findAny(data, n, pos)};
        return {false, 0};
    }

    const LiteralSet& set;
    const char* data;
    std::size_t n;
    Guard guard;
};

#if defined(TRAWLER_SIMD_X86)

namespace {

// The vector operations of Teddy, one struct per vector width. Vectors pass
// by reference: the loop below is built for no processor in particular, so
// passing one by value would change the calling convention; it is inlined
// whole (flatten) into an entry point built for the processor, where these
// are inlined too.
#define TRAWLER_SSSE3_OP __attribute__((target("ssse3"))) static inline

struct Ssse3 {
    using Vector = __m128i;
    static constexpr std::size_t kWidth = 16;

    TRAWLER_SSSE3_OP void masks(Vector& v, const std::uint8_t* m) {
        v = _mm_load_si128(reinterpret_cast<const __m128i*>(m));
    }
    TRAWLER_SSSE3_OP void all(Vector& r) { r = _mm_set1_epi8(-1); }
    // Keeps in r the buckets whose patterns may have the bytes at p at the
    // offset of masks lo and hi.
    TRAWLER_SSSE3_OP void narrow(Vector& r, const char* p, const Vector& lo, const Vector& hi) {
        const __m128i nibble = _mm_set1_epi8(0x0f);
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i l = _mm_shuffle_epi8(lo, _mm_and_si128(v, nibble));
        const __m128i h = _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
        r = _mm_and_si128(r, _mm_and_si128(l, h));
    }
    TRAWLER_SSSE3_OP std::uint32_t nonzero(const Vector& r) {
        return static_cast<std::uint32_t>(
            ~_mm_movemask_epi8(_mm_cmpeq_epi8(r, _mm_setzero_si128())) & 0xffff);
    }
    TRAWLER_SSSE3_OP void store(std::uint8_t* out, const Vector& r) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), r);
    }
};

// At each position from p, the buckets whose patterns may start there by
// their first K bytes.
template <typename V, std::size_t K>
void buckets(typename V::Vector& r, const char* p, const typename V::Vector* lo,
             const typename V::Vector* hi) {
    V::all(r);
    for (std::size_t j = 0; j < K; ++j) V::narrow(r, p + j, lo[j], hi[j]);
}

// The candidates of one step, in order, each given to drain.
template <typename V, typename Drain>
Outcome drainStep(std::size_t base, std::size_t last, const typename V::Vector& r, Drain& drain) {
    auto mask = V::nonzero(r);
    if (mask == 0) return {false, 0};
    std::uint8_t buckets[V::kWidth];
    V::store(buckets, r);
    while (mask != 0) {
        const auto i = static_cast<std::size_t>(std::countr_zero(mask));
        mask &= mask - 1;
        if (base + i > last) break;
        const Outcome o = drain(base + i, buckets[i]);
        if (o.done) return o;
    }
    return {false, 0};
}

// Teddy, V::kWidth positions a step. The last positions come from a padded
// copy, so no load reads past the range.
template <typename V, std::size_t K, typename Drain>
std::size_t teddyLoop(const char* data, std::size_t n, std::size_t last,
                      const std::uint8_t (*loMasks)[16], const std::uint8_t (*hiMasks)[16],
                      Drain& drain) {
    constexpr std::size_t W = V::kWidth;
    typename V::Vector lo[K], hi[K], r;
    for (std::size_t j = 0; j < K; ++j) {
        V::masks(lo[j], loMasks[j]);
        V::masks(hi[j], hiMasks[j]);
    }
    std::size_t p = 0;
    for (; p + W + K - 1 <= n; p += W) {
        buckets<V, K>(r, data + p, lo, hi);
        const Outcome o = drainStep<V>(p, last, r, drain);
        if (o.done) return o.pos;
    }
    if (p <= last) {
        char tail[2 * W] = {};
        std::memcpy(tail, data + p, n - p);
        buckets<V, K>(r, tail, lo, hi);
        const Outcome o = drainStep<V>(p, last, r, drain);
        if (o.done) return o.pos;
    }
    return npos;
}

template <typename V, typename Drain>
std::size_t teddyFind(const char* data, std::size_t n, std::size_t last, std::size_t maskBytes,
                      const std::uint8_t (*lo)[16], const std::uint8_t (*hi)[16], Drain& drain) {
    switch (maskBytes) {
        case 1:
            return teddyLoop<V, 1>(data, n, last, lo, hi, drain);
        case 2:
            return teddyLoop<V, 2>(data, n, last, lo, hi, drain);
        case 3:
            return teddyLoop<V, 3>(data, n, last, lo, hi, drain);
        default:
            return teddyLoop<V, 4>(data, n, last, lo, hi, drain);
    }
}

template <typename Drain>
__attribute__((target("ssse3"), flatten)) TRAWLER_SIMD_REALIGN std::size_t teddySsse3(
    const char* data, std::size_t n, std::size_t last, std::size_t maskBytes,
    const std::uint8_t (*lo)[16], const std::uint8_t (*hi)[16], Drain& drain) {
    return teddyFind<Ssse3>(data, n, last, maskBytes, lo, hi, drain);
}

}  // namespace

std::size_t LiteralSet::findTeddySsse3(const char* data, std::size_t n) const {
    TeddyDrain drain{*this, data, n, newGuard()};
    return teddySsse3(data, n, n - shortest_, maskBytes_, lo_, hi_, drain);
}

#endif

#if defined(TRAWLER_SIMD_AVX2)

namespace {

// For each mask of eight lanes, the indices of its set lanes in order, one
// byte each, the rest zero.
constexpr std::array<std::uint64_t, 256> kPackedLanes = [] {
    std::array<std::uint64_t, 256> table{};
    for (std::size_t mask = 0; mask < 256; ++mask) {
        std::uint64_t packed = 0;
        unsigned slot = 0;
        for (std::uint64_t lane = 0; lane < 8; ++lane) {
            if ((mask >> lane) & 1) packed |= lane << (8 * slot++);
        }
        table[mask] = packed;
    }
    return table;
}();

#define TRAWLER_AVX2_OP __attribute__((target("avx2"))) static inline
#define TRAWLER_AVX2_LAMBDA __attribute__((target("avx2"), always_inline))

// Each 128-bit lane looks up the same masks.
struct Avx2 {
    using Vector = __m256i;
    static constexpr std::size_t kWidth = 32;

    TRAWLER_AVX2_OP void masks(Vector& v, const std::uint8_t* m) {
        v = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(m)));
    }
    TRAWLER_AVX2_OP void all(Vector& r) { r = _mm256_set1_epi8(-1); }
    TRAWLER_AVX2_OP void narrow(Vector& r, const char* p, const Vector& lo, const Vector& hi) {
        const __m256i nibble = _mm256_set1_epi8(0x0f);
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i l = _mm256_shuffle_epi8(lo, _mm256_and_si256(v, nibble));
        const __m256i h =
            _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
        r = _mm256_and_si256(r, _mm256_and_si256(l, h));
    }
    TRAWLER_AVX2_OP std::uint32_t nonzero(const Vector& r) {
        return ~static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(r, _mm256_setzero_si256())));
    }
    TRAWLER_AVX2_OP void store(std::uint8_t* out, const Vector& r) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), r);
    }
};

template <typename Drain>
__attribute__((target("avx2"), flatten)) std::size_t teddyAvx2(
    const char* data, std::size_t n, std::size_t last, std::size_t maskBytes,
    const std::uint8_t (*lo)[16], const std::uint8_t (*hi)[16], Drain& drain) {
    return teddyFind<Avx2>(data, n, last, maskBytes, lo, hi, drain);
}

}  // namespace

// The hashed loop, 32 bytes a step: load r holds the low halves of the
// windows at p + r, p + r + 4, ..., and load r + 4 bytes on their high
// halves, for r = 0, S, ... below 4: eight loads give all 32 windows when
// every position is tested, two the eight a stride of four tests. Each vector
// of eight hashes fetches its bitmap words with one gather.
template <std::size_t S>
__attribute__((target("avx2"))) std::size_t LiteralSet::hashedAvx2(const char* data,
                                                                   std::size_t n) const {
    Guard guard = newGuard();
    constexpr std::size_t W = 32;
    constexpr std::size_t kLoads = 4 / S;
    const __m256i maskLo = _mm256_set1_epi32(static_cast<int>(maskLo_));
    const __m256i maskHi = _mm256_set1_epi32(static_cast<int>(maskHi_));
    const __m256i foldLo = _mm256_set1_epi32(static_cast<int>(foldLo_));
    const __m256i foldHi = _mm256_set1_epi32(static_cast<int>(foldHi_));
    const __m256i kLo = _mm256_set1_epi32(static_cast<int>(kHashLo));
    const __m256i kHi = _mm256_set1_epi32(static_cast<int>(kHashHi));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(32 - hashBits_));
    const __m256i five = _mm256_set1_epi32(31);
    const __m256i one = _mm256_set1_epi32(1);
    const auto* bitmap = reinterpret_cast<const int*>(bitmap_.data());
    std::size_t p = 0;
    // The hits of the kLoads vectors at p, one bit a lane each.
    auto lanesAt = [&](std::size_t at, std::uint32_t* lanes) TRAWLER_AVX2_LAMBDA {
        for (std::size_t k = 0; k < kLoads; ++k) {
            const std::size_t r = at + k * S;
            const __m256i lo = _mm256_or_si256(
                _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + r)),
                                 maskLo),
                foldLo);
            const __m256i hi = _mm256_or_si256(
                _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + r + 4)),
                                 maskHi),
                foldHi);
            const __m256i h = _mm256_srl_epi32(
                _mm256_xor_si256(_mm256_mullo_epi32(lo, kLo), _mm256_mullo_epi32(hi, kHi)), shift);
            const __m256i words = _mm256_i32gather_epi32(bitmap, _mm256_srli_epi32(h, 5), 4);
            const __m256i bits =
                _mm256_and_si256(_mm256_srlv_epi32(words, _mm256_and_si256(h, five)), one);
            lanes[k] = static_cast<std::uint32_t>(
                _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(bits, one))));
        }
    };
    // A batch's hits as offsets from p, packed without a branch per hit,
    // then confirmed the same way, so only what is left is looked at singly:
    // branching on each hit, taken at random, cost 1,000 kernel identifiers
    // more than all their lookups. Room for one vector's store past the end.
    constexpr std::size_t kSteps = 16;
    constexpr std::size_t kRoom = kSteps * W + 8;
    std::uint32_t hits[kRoom];
    const __m256i laneOffsets = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    // Appends the lanes of mask (one bit a lane) of v to out at count.
    auto pack = [](std::uint32_t* out, std::size_t& count, const __m256i& v,
                   std::uint32_t mask) TRAWLER_AVX2_LAMBDA {
        const __m256i order = _mm256_cvtepu8_epi32(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPackedLanes.data() + mask)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + count),
                            _mm256_permutevar8x32_epi32(v, order));
        count += static_cast<std::size_t>(std::popcount(mask));
    };
    auto settle = [&](std::size_t count) TRAWLER_AVX2_LAMBDA -> Outcome {
        return this->settle(data, n, p, S, hits, count, guard);
    };
    auto batch = [&](std::size_t steps, const std::uint32_t(*lanes)[kLoads])
                     TRAWLER_AVX2_LAMBDA -> Outcome {
        std::size_t count = 0;
        for (std::size_t j = 0; j < steps; ++j) {
            for (std::size_t k = 0; k < kLoads; ++k) {
                const __m256i offsets = _mm256_add_epi32(
                    laneOffsets, _mm256_set1_epi32(static_cast<int>(j * W + k * S)));
                pack(hits, count, offsets, lanes[j][k]);
            }
        }
        return settle(count);
    };
    if (classed_) {
        // Only windows of bytes some pattern's window has are looked up:
        // their hashes, and where they are, packed as the hits are, then
        // looked up eight at a time. In C source about a fifth of the
        // windows of seven bytes are all identifier bytes, so 10,000
        // identifiers look up a fifth as often. Each step's bytes are
        // classed with the next step's, so a batch reads 32 bytes further.
        const __m128i classes = _mm_load_si128(reinterpret_cast<const __m128i*>(classes_));
        const __m256i classLo = _mm256_broadcastsi128_si256(classes);
        const __m256i highBits = _mm256_broadcastsi128_si256(
            _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0));
        const __m256i lowAndTop = _mm256_set1_epi8(static_cast<char>(0x8f));
        const __m256i nibble = _mm256_set1_epi8(0x0f);
        // Bit i: byte i of the 32 at q is one a window may have.
        auto classOf = [&](std::size_t q) TRAWLER_AVX2_LAMBDA -> std::uint32_t {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + q));
            // A byte with its top bit set looks up zero: no window has one.
            const __m256i row = _mm256_shuffle_epi8(classLo, _mm256_and_si256(v, lowAndTop));
            const __m256i bit =
                _mm256_shuffle_epi8(highBits, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
            return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(
                _mm256_cmpeq_epi8(_mm256_and_si256(row, bit), _mm256_setzero_si256())));
        };
        const std::size_t w = window_;
        std::uint32_t hashes[kRoom];
        std::uint32_t where[kRoom];
        for (; p + kSteps * W + W <= n; p += kSteps * W) {
            std::size_t count = 0;
            std::uint32_t next = classOf(p);
            for (std::size_t j = 0; j < kSteps; ++j) {
                const std::uint32_t here = next;
                next = classOf(p + (j + 1) * W);
                // Bit i: the w bytes from i are all such bytes.
                const std::uint64_t bytes = here | std::uint64_t{next} << 32;
                std::uint64_t run = bytes;
                for (std::size_t have = 1; have < w;) {
                    const std::size_t more = std::min(have, w - have);
                    run &= run >> more;
                    have += more;
                }
                const __m256i runs = _mm256_set1_epi32(static_cast<int>(run));
                for (std::size_t k = 0; k < kLoads; ++k) {
                    const std::size_t r = p + j * W + k * S;
                    const __m256i lanes = _mm256_slli_epi32(
                        _mm256_srlv_epi32(
                            runs, _mm256_add_epi32(laneOffsets, _mm256_set1_epi32(int(k * S)))),
                        31);
                    const auto valid =
                        static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(lanes)));
                    const __m256i lo = _mm256_or_si256(
                        _mm256_and_si256(
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + r)), maskLo),
                        foldLo);
                    const __m256i hi = _mm256_or_si256(
                        _mm256_and_si256(
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + r + 4)),
                            maskHi),
                        foldHi);
                    const __m256i h = _mm256_srl_epi32(
                        _mm256_xor_si256(_mm256_mullo_epi32(lo, kLo), _mm256_mullo_epi32(hi, kHi)),
                        shift);
                    const __m256i offsets = _mm256_add_epi32(
                        laneOffsets, _mm256_set1_epi32(static_cast<int>(j * W + k * S)));
                    std::size_t at = count;
                    pack(hashes, at, h, valid);
                    pack(where, count, offsets, valid);
                }
            }
            // The last vector's lanes past count look up word 0, unused.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(hashes + count), _mm256_setzero_si256());
            std::size_t found = 0;
            for (std::size_t i = 0; i < count; i += 8) {
                const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hashes + i));
                const __m256i words = _mm256_i32gather_epi32(bitmap, _mm256_srli_epi32(h, 5), 4);
                const __m256i bits =
                    _mm256_and_si256(_mm256_srlv_epi32(words, _mm256_and_si256(h, five)), one);
                auto lanes = static_cast<std::uint32_t>(
                    _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(bits, one))));
                if (count - i < 8) lanes &= (std::uint32_t{1} << (count - i)) - 1;
                pack(hits, found, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(where + i)),
                     lanes);
            }
            if (found == 0) continue;
            const Outcome o = settle(found);
            if (o.done) return o.pos;
        }
    }
    // Sixteen steps' lookups before any branch on them: a branch on each
    // step's hits, taken at random, kept too few lookups in flight. Windows
    // reach 8 bytes past their position: p + 31 + 7 < n.
    std::uint32_t lanes[kSteps][kLoads];
    for (; p + kSteps * W + 7 <= n; p += kSteps * W) {
        std::uint32_t any = 0;
        for (std::size_t j = 0; j < kSteps; ++j) {
            lanesAt(p + j * W, lanes[j]);
            for (std::size_t k = 0; k < kLoads; ++k) any |= lanes[j][k];
        }
        if (any == 0) continue;
        const Outcome o = batch(kSteps, lanes);
        if (o.done) return o.pos;
    }
    // The whole steps left, as one shorter batch.
    if (p + W + 7 <= n) {
        const std::size_t steps = (n - 7 - p) / W;
        for (std::size_t j = 0; j < steps; ++j) lanesAt(p + j * W, lanes[j]);
        const Outcome o = batch(steps, lanes);
        if (o.done) return o.pos;
        p += steps * W;
    }
    return hashedFrom(data, n, p, guard);
}

#if defined(TRAWLER_SIMD_AVX512)

#define TRAWLER_AVX512_LAMBDA __attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline))

// The hashed loop 64 bytes a step, where the classes hold. Each load's bytes
// are classed by one permute of a 128-byte table, and only the windows all
// of whose bytes some pattern's window may have are hashed into a list
// (compressed, so no table of lane orders), then looked up sixteen to a
// gather. Lookups are what the loop waits on, and at a stride of four only
// 42 % of the kernel tree's tested windows of five bytes are all identifier
// bytes. Classing through mask registers and a scalar shift of each step's
// classes instead left a stride of four 3 % slower than the AVX2 loop.
template <std::size_t S>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t LiteralSet::hashedAvx512(
    const char* data, std::size_t n) const {
    Guard guard = newGuard();
    constexpr std::size_t W = 64;
    constexpr std::size_t kLoads = 4 / S;
    // A kilobyte a batch: more lookups in flight before any branch on them;
    // 1,000 kernel identifiers searched their files 16 % faster than with
    // half a kilobyte.
    constexpr std::size_t kSteps = 16;
    // Room for one vector's store past the last position.
    constexpr std::size_t kRoom = kSteps * W + 16;
    const __m512i maskLo = _mm512_set1_epi32(static_cast<int>(maskLo_));
    const __m512i maskHi = _mm512_set1_epi32(static_cast<int>(maskHi_));
    const __m512i foldLo = _mm512_set1_epi32(static_cast<int>(foldLo_));
    const __m512i foldHi = _mm512_set1_epi32(static_cast<int>(foldHi_));
    const __m512i kLo = _mm512_set1_epi32(static_cast<int>(kHashLo));
    const __m512i kHi = _mm512_set1_epi32(static_cast<int>(kHashHi));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(32 - hashBits_));
    const __m512i low5 = _mm512_set1_epi32(31);
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i ones = _mm512_set1_epi32(-1);
    const __m512i laneOffsets =
        _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60);
    const auto* bitmap = bitmap_.data();
    // The zero-masked forms of some operations below: GCC 12 takes the
    // others' undefined first operands for uninitialized values.
    constexpr __mmask16 kAll = 0xffff;
    // 0xff in each byte of a lane outside the window's half it holds.
    const __m512i outLo = _mm512_set1_epi32(static_cast<int>(~maskLo_));
    const __m512i outHi = _mm512_set1_epi32(static_cast<int>(~maskHi_));
    const __m512i tableLo = _mm512_load_si512(classBytes_);
    const __m512i tableHi = _mm512_load_si512(classBytes_ + 64);
    // 0xff for each byte of v a window may have; a byte from 0x80 up: 0.
    auto classOf = [&](const __m512i& v) TRAWLER_AVX512_LAMBDA -> __m512i {
        return _mm512_maskz_permutex2var_epi8(~_mm512_movepi8_mask(v), tableLo, v, tableHi);
    };
    std::uint32_t hashes[kRoom];
    std::uint32_t where[kRoom];
    std::uint32_t hits[kRoom];
    std::size_t p = 0;
    // A step's loads reach 64 + 3 + 4 bytes past it; its windows' words, 7.
    while (p + W + 7 <= n) {
        const std::size_t steps = std::min(kSteps, (n - 7 - p) / W);
        std::size_t count = 0;
        for (std::size_t j = 0; j < steps; ++j) {
            const std::size_t q = p + j * W;
            for (std::size_t k = 0; k < kLoads; ++k) {
                const std::size_t r = q + k * S;
                const __m512i rawLo = _mm512_loadu_si512(data + r);
                const __m512i rawHi = _mm512_loadu_si512(data + r + 4);
                // Lanes whose window's bytes are all such bytes.
                const __mmask16 valid = _mm512_cmpeq_epi32_mask(
                    _mm512_ternarylogic_epi32(_mm512_or_si512(classOf(rawLo), outLo),
                                              classOf(rawHi), outHi, 0xe0),
                    ones);
                const __m512i lo = _mm512_or_si512(_mm512_and_si512(rawLo, maskLo), foldLo);
                const __m512i hi = _mm512_or_si512(_mm512_and_si512(rawHi, maskHi), foldHi);
                const __m512i h = _mm512_maskz_srl_epi32(
                    kAll,
                    _mm512_xor_si512(_mm512_mullo_epi32(lo, kLo), _mm512_mullo_epi32(hi, kHi)),
                    shift);
                const __m512i offsets = _mm512_add_epi32(
                    laneOffsets, _mm512_set1_epi32(static_cast<int>(j * W + k * S)));
                _mm512_storeu_si512(hashes + count, _mm512_maskz_compress_epi32(valid, h));
                _mm512_storeu_si512(where + count, _mm512_maskz_compress_epi32(valid, offsets));
                count += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(valid)));
            }
        }
        std::size_t found = 0;
        for (std::size_t i = 0; i < count; i += 16) {
            const auto live =
                static_cast<__mmask16>(count - i >= 16 ? 0xffffU : (1U << (count - i)) - 1);
            const __m512i h = _mm512_maskz_loadu_epi32(live, hashes + i);
            const __m512i words = _mm512_mask_i32gather_epi32(
                _mm512_setzero_si512(), live, _mm512_maskz_srli_epi32(kAll, h, 5), bitmap, 4);
            const __mmask16 hit = _mm512_mask_test_epi32_mask(
                live, _mm512_maskz_srlv_epi32(kAll, words, _mm512_and_si512(h, low5)), one);
            _mm512_storeu_si512(hits + found, _mm512_maskz_compress_epi32(
                                                  hit, _mm512_maskz_loadu_epi32(live, where + i)));
            found += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(hit)));
        }
        if (found != 0) {
            const Outcome o = settle(data, n, p, S, hits, found, guard);
            if (o.done) return o.pos;
        }
        p += steps * W;
    }
    return hashedFrom(data, n, p, guard);
}

#endif

std::size_t LiteralSet::findHashedAvx2(const char* data, std::size_t n) const {
#if defined(TRAWLER_SIMD_AVX512)
    if (wide_ && classable_) {
        switch (stride_) {
            case 4:
                return hashedAvx512<4>(data, n);
            case 2:
                return hashedAvx512<2>(data, n);
            default:
                return hashedAvx512<1>(data, n);
        }
    }
#endif
    switch (stride_) {
        case 4:
            return hashedAvx2<4>(data, n);
        case 2:
            return hashedAvx2<2>(data, n);
        default:
            return hashedAvx2<1>(data, n);
    }
}

std::size_t LiteralSet::findTeddyAvx2(const char* data, std::size_t n) const {
    TeddyDrain drain{*this, data, n, newGuard()};
    return teddyAvx2(data, n, n - shortest_, maskBytes_, lo_, hi_, drain);
}

#endif

}  // namespace trawler::matcherDetail
