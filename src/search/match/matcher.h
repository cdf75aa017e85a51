#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace trawler {

namespace matcherDetail {
struct Plan;
}

// A literal byte pattern, prepared once and then searched for in any number of
// byte ranges. Any byte values are allowed; the empty pattern occurs everywhere.
// The matcher itself is stateless across calls: callers that read a file in
// chunks carry the last size() - 1 bytes of one chunk in front of the next
// (see ChunkScanner), so a match straddling two chunks is still seen whole.
class Matcher {
  public:
    // The search loop to use. `best` picks the fastest one this CPU runs; the
    // others exist so tests and benchmarks can reach every loop on any machine.
    // A choice the CPU cannot run falls back to the next slower one.
    enum class Engine { best, avx2, sse2, scalar, twoWay };

    explicit Matcher(std::string_view pattern);
    Matcher(std::string_view pattern, Engine engine);
    ~Matcher();
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    std::size_t size() const { return size_; }

    // The loop find() runs (never `best`).
    Engine engine() const;

    // Offset of the first occurrence of the pattern in [data, data + length),
    // or npos when there is none. Safe to call from several threads at once.
    std::size_t find(const char* data, std::size_t length) const;

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  private:
    std::size_t size_;
    std::unique_ptr<const matcherDetail::Plan> plan_;
};

}  // namespace trawler
