#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "search/match/literal_automaton.h"
#include "search/match/matcher.h"

namespace trawler::matcherDetail {

// Two or more patterns searched for at once. A prefilter proposes positions
// where some pattern may start and each is verified against the patterns it
// may be: for a few dozen patterns, nibble masks of their first four bytes checked
// at 32 (AVX2) or 16 (SSSE3) positions a step in eight buckets; for more, a
// hash of the bytes at every position, or at every second or fourth when the
// patterns are long enough, looked up in a bitmap (with AVX2 at every
// position or second, and with AVX-512 at any stride, only where the bytes
// are all ones the patterns' windows hold), the hits then confirmed by eight
// bytes without a branch each. A budget on
// verification work (as for one pattern) hands the rest of a range to the
// Aho-Corasick automaton, so the worst case stays linear. The automaton is
// built the first time any thread needs it (ordinary text never does, and for
// 10,000 patterns it is most of the memory and of the time to prepare), once,
// and shared read-only like the rest: safe for several threads at once.
class LiteralSet {
  public:
    // Where a search ended: `done` with `pos` (npos when proven absent), or not yet.
    struct Outcome {
        bool done;
        std::size_t pos;
    };

    // patterns: at least two, distinct, non-empty, sorted, folded already
    // when ignoreCase. engine: resolved for this CPU; avx512 runs the hashed
    // loop 64 bytes a step and is reported as avx2.
    LiteralSet(std::vector<std::string> patterns, bool ignoreCase, Matcher::Engine engine);

    std::size_t longest() const { return longest_; }
    Matcher::Engine engine() const { return engine_; }
    // Bytes of the tables, the automaton's too once built; not while searching.
    std::size_t tableBytes() const;

    // The start of an occurrence in [data, data + n), or npos when none.
    std::size_t find(const char* data, std::size_t n) const;

    // Largest set the nibble masks take: beyond it the hashed loop was faster
    // on kernel identifiers (matcher_bench --sets).
    static constexpr std::size_t kTeddyLimit = 40;
    // The same for AVX2 and patterns of 8 bytes or more, which the hashed
    // loop tests one position in four for (20 of the Linux tree's identifiers:
    // masks 6.9 GB/s, hashed 5.5; 30: masks 3.7, hashed 5.1).
    static constexpr std::size_t kTeddyLimitLong = 24;
    // Largest set the hashed loop tests one position in four for.
    static constexpr std::size_t kStrideFourLimit = 2000;

  private:
    struct Guard;
    Guard newGuard() const;
    struct TeddyDrain;
    // A pattern's first (up to) eight bytes as one word, compared before any
    // byte-wise verification: (word & mask | fold) == value.
    struct Head {
        std::uint64_t value, mask, fold;
        bool matches(std::uint64_t word) const { return ((word & mask) | fold) == value; }
    };
    // A window of pattern `pattern`, back() bytes into it, hashes to hash();
    // the pattern's head alongside (its case bits follow from the mask), so
    // a hit reads one entry of 24 bytes.
    struct Entry {
        std::uint64_t value, mask;
        std::uint32_t key;  // hash << 2 | back, as stride_ is at most 4
        std::uint32_t pattern;
        std::uint32_t hash() const { return key >> 2; }
        std::uint32_t back() const { return key & 3; }
    };
    Head headOf(std::string_view p) const;
    bool restAt(const char* data, std::size_t n, std::size_t pos, std::uint32_t i,
                Guard& guard) const;
    std::size_t verifyEntries(const char* data, std::size_t n, std::size_t pos, std::uint32_t hash,
                              Guard& guard) const;
    bool verifyAt(const char* data, std::size_t n, std::size_t pos, std::uint32_t first,
                  std::uint32_t last, Guard& guard) const;
    std::size_t candidates(const char* data, std::size_t n, std::size_t pos, std::uint8_t buckets,
                           Guard& guard) const;
    std::size_t findHashed(const char* data, std::size_t n) const;
    std::size_t findHashedAvx2(const char* data, std::size_t n) const;
    template <std::size_t S>
    std::size_t hashedAvx2(const char* data, std::size_t n) const;
    template <std::size_t S>
    std::size_t hashedAvx512(const char* data, std::size_t n) const;
    Outcome settle(const char* data, std::size_t n, std::size_t p, std::size_t stride,
                   std::uint32_t* hits, std::size_t count, Guard& guard) const;
    std::size_t hashedFrom(const char* data, std::size_t n, std::size_t pos, Guard& guard) const;
    std::size_t findTeddySsse3(const char* data, std::size_t n) const;
    std::size_t findTeddyAvx2(const char* data, std::size_t n) const;
    std::uint32_t windowHash(std::uint64_t window) const;
    const LiteralAutomaton& automaton() const;
    void prepareHeads();
    Outcome probe(const char* data, std::size_t n, std::size_t pos, std::uint32_t hash,
                  Guard& guard) const;
    std::uint32_t longHash(std::uint64_t word) const;
    bool confirmed(const char* data, std::size_t n, std::size_t pos, std::uint32_t hash) const;
    std::uint32_t confirmedWord(std::uint64_t word, std::uint32_t hash) const;

    std::vector<std::string> patterns_;  // sorted
    std::vector<Head> heads_;            // one per pattern, for the masks
    bool fold_;
    Matcher::Engine engine_;
    // AVX-512 (BW) may run the hashed loop; engine_ stays avx2 for the rest.
    bool wide_ = false;
    bool teddy_ = false;
    std::size_t shortest_ = 0;
    std::size_t longest_ = 0;
    std::uint64_t patternBytes_ = 0;

    // Nibble masks: bit b of lo_[j][c & 15] & hi_[j][c >> 4] says a pattern
    // of bucket b may have byte c at offset j.
    std::size_t maskBytes_ = 0;
    alignas(16) std::uint8_t lo_[4][16] = {};
    alignas(16) std::uint8_t hi_[4][16] = {};
    std::uint32_t bucketBegin_[9] = {};

    // Hashed windows: every stride_-th position is tested by its window_
    // bytes (ORed with 0x20 each, when case is ignored), as two 32-bit
    // halves, hashed to hashBits_ bits; 32-bit arithmetic, so the vector loop
    // computes the same hash.
    std::size_t stride_ = 1;
    std::size_t window_ = 0;
    std::uint32_t maskLo_ = 0, maskHi_ = 0;
    std::uint32_t foldLo_ = 0, foldHi_ = 0;
    unsigned hashBits_ = 0;
    unsigned confirmBits_ = 0;
    // Bytes a window may hold, when they leave out enough of text's: bit
    // c >> 4 of classes_[c & 15] for byte c (all below 0x80).
    bool classed_ = false;
    // The same test holds at any stride: the AVX-512 loop applies it at four too.
    bool classable_ = false;
    alignas(16) std::uint8_t classes_[16] = {};
    // The same, 0xff for each such byte, 0 for any other below 0x80.
    alignas(64) std::uint8_t classBytes_[128] = {};
    std::vector<std::uint32_t> bitmap_;
    // An entry for each pattern's window at each offset below stride_, by
    // hash, and where the hashes with each value of their top directoryBits_
    // bits begin.
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> directory_;
    unsigned directoryBits_ = 0;
    // When windows are shorter than eight bytes, most hits are real windows
    // of the text that no pattern continues. Before the entries are read, a
    // hit is confirmed by two bitmaps of confirmBits_ bits: the windows of
    // the patterns too short for more (by the top bits of the same hash),
    // and the eight bytes at each offset of the others.
    bool confirm_ = false;
    std::vector<std::uint32_t> shortWindows_;
    std::vector<std::uint32_t> longWindows_;

    mutable std::once_flag automatonBuilt_;
    mutable std::atomic<bool> automatonReady_{false};
    mutable std::unique_ptr<const LiteralAutomaton> automaton_;
};

}  // namespace trawler::matcherDetail
