#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace trawler {

// What a run has done so far, for a progress display read by another thread.
// Each worker adds to a slot of its own, so counting costs no shared cache
// line; a reader sums the slots, and may see a total a moment old.
class SearchProgress {
  public:
    struct Totals {
        std::uint64_t files = 0;    // files scanned
        std::uint64_t bytes = 0;    // bytes read from them
        std::uint64_t matches = 0;  // results written
    };

    struct alignas(64) Slot {
        std::atomic<std::uint64_t> files{0};
        std::atomic<std::uint64_t> bytes{0};
        void add(std::uint64_t fileCount, std::uint64_t byteCount) {
            files.store(files.load(std::memory_order_relaxed) + fileCount,
                        std::memory_order_relaxed);
            bytes.store(bytes.load(std::memory_order_relaxed) + byteCount,
                        std::memory_order_relaxed);
        }
    };

    explicit SearchProgress(unsigned slots)
        : slots_(std::make_unique<Slot[]>(slots == 0 ? 1 : slots)),
          count_(slots == 0 ? 1 : slots) {}

    // Slot i is written by one thread only; i wraps around the slots there are.
    Slot& slot(unsigned i) { return slots_[i % count_]; }
    void matched() { matches_.fetch_add(1, std::memory_order_relaxed); }

    Totals totals() const {
        Totals sum;
        for (unsigned i = 0; i < count_; ++i) {
            sum.files += slots_[i].files.load(std::memory_order_relaxed);
            sum.bytes += slots_[i].bytes.load(std::memory_order_relaxed);
        }
        sum.matches = matches_.load(std::memory_order_relaxed);
        return sum;
    }

  private:
    std::unique_ptr<Slot[]> slots_;
    unsigned count_;
    std::atomic<std::uint64_t> matches_{0};
};

}  // namespace trawler
