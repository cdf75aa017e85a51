#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "search/match/pattern_set.h"

namespace trawler {

namespace matcherDetail {
struct Plan;
class LiteralSet;
}  // namespace matcherDetail

// A literal byte pattern, or a set of them, prepared once and then searched
// for in any number of byte ranges. Any byte values are allowed; the empty
// pattern occurs everywhere. The matcher itself is stateless across calls:
// callers that read a file in chunks carry the last size() - 1 bytes of one
// chunk in front of the next (see ChunkScanner), so a match straddling two
// chunks is still seen whole.
class Matcher {
  public:
    // The search loop to use. `best` picks the fastest one this CPU runs; the
    // others exist so tests and benchmarks can reach every loop on any machine.
    // A choice the CPU cannot run falls back to the next slower one. avx512
    // (AVX-512 BW and VBMI) serves one pattern; a set asked for it runs its
    // avx2 loop. For a set, avx2 and sse2 are the vector prefilters, scalar
    // the portable one, and twoWay the automaton alone (the linear-time loop,
    // as Two-Way is for one pattern).
    enum class Engine { best, avx512, avx2, sse2, scalar, twoWay };

    explicit Matcher(std::string_view pattern);
    Matcher(std::string_view pattern, Engine engine);
    explicit Matcher(const PatternSet& set, Engine engine = Engine::best);
    ~Matcher();
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    // The longest pattern's length: what a chunked scan carries, plus one.
    std::size_t size() const { return size_; }

    // Whether every range, even an empty one, matches (some pattern is empty).
    bool matchesEverything() const { return size_ == 0; }

    // Bytes of the prepared tables (the patterns, masks, bitmap, automaton).
    std::size_t tableBytes() const;

    // The loop find() runs (never `best`).
    Engine engine() const;

    // For one pattern, the offset of its first occurrence in
    // [data, data + length); for a set, the start of the occurrence that ends
    // first. npos when there is none. Safe to call from several threads at once.
    std::size_t find(const char* data, std::size_t length) const;

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  private:
    std::size_t size_ = 0;
    std::unique_ptr<const matcherDetail::Plan> plan_;
    std::unique_ptr<const matcherDetail::LiteralSet> set_;
};

}  // namespace trawler
