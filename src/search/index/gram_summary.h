#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "search/match/chunk_scanner.h"

// What the index keeps of a file's contents: the byte trigrams it holds,
// hashed to one bit each of a bit set sized to how many distinct ones there
// are. A trigram of the pattern whose bit is clear is in no trigram of the
// file, so the pattern is not in the file; a set bit proves nothing.

namespace trawler {

namespace grams {
inline constexpr unsigned kMinBitsLog2 = 6;   // 8 bytes
inline constexpr unsigned kMaxBitsLog2 = 20;  // 128 KiB
inline constexpr std::size_t kGram = 3;

// A trigram's hash, kMaxBitsLog2 bits; a summary of 2^log2 bits keeps its low log2.
inline std::uint32_t hash(std::uint32_t trigram) {
    return (trigram * 0x9E3779B1u) >> (32 - kMaxBitsLog2);
}

// Whether the bit of hash is set in a summary of 2^log2 bits (bytes in order,
// the lowest bit first).
inline bool has(const unsigned char* summary, unsigned log2, std::uint32_t hash) {
    const std::uint32_t bit = hash & ((std::uint32_t{1} << log2) - 1);
    return ((summary[bit >> 3] >> (bit & 7)) & 1) != 0;
}
}  // namespace grams

// The trigrams of a pattern that a summary is checked against.
class PatternGrams {
  public:
    explicit PatternGrams(std::string_view pattern);
    // Whether the pattern is long enough to have trigrams at all.
    bool usable() const { return !hashes_.empty(); }
    // True when the summary proves the pattern is not in the file.
    bool absentFrom(const unsigned char* summary, unsigned log2) const;
    // The byte of a summary that absentFrom looks at first.
    const unsigned char* firstLook(const unsigned char* summary, unsigned log2) const {
        return summary + ((hashes_.front() & ((std::uint32_t{1} << log2) - 1)) >> 3);
    }

  private:
    std::vector<std::uint32_t> hashes_;  // distinct, a bounded number of them
};

// Builds one file's summary from the reads of its scan at a time: a file
// read from its start to its end without a gap, as the scan reads it.
class SummaryBuilder final : public ReadObserver {
  public:
    // A file of unknown size: room for the largest summary.
    static constexpr std::uint64_t kAnySize = UINT64_MAX;

    // The loops the processor runs best, or the portable ones (to compare).
    enum class Loops { best, portable };
    explicit SummaryBuilder(Loops loops = Loops::best);

    // Starts on a file; wanted says whether it is to be summarised at all,
    // size how many bytes it is expected to hold. One that turns out longer
    // is not summarised (its size changed while read: it is not recorded).
    void start(bool wanted, std::uint64_t size = kAnySize);
    void bytesRead(std::uint64_t offset, const char* data, std::size_t length) override;
    bool wantsWholeFile() const override { return wanted_ && !broken_; }

    // The bytes seen from the start without a gap (0 when not wanted).
    std::uint64_t seen() const { return wanted_ && !broken_ ? seen_ : 0; }
    // The summary of what was seen, appended to summaries; false (nothing
    // appended) when it would prove too little (a file holding nearly every
    // trigram) or the file was not seen whole.
    bool finish(std::string& summaries, unsigned& log2);

  private:
    // One byte per bit of a summary of 2^buildLog2_ bits, set to 1 for each
    // trigram's hash: a store per byte of the file and no load, where a bit
    // set would wait on the word it changes. Sized to the file, larger
    // than the summary it can need, and folded down at finish.
    std::vector<unsigned char> flags_;
    std::size_t dirty_ = 0;  // flags from the first that may be set; all after clear
    unsigned buildLog2_ = grams::kMaxBitsLog2;
    std::uint64_t limit_ = kAnySize;     // bytes the flags were sized for
    std::vector<std::uint64_t> bits_;    // the flags packed, for finish
    std::vector<std::uint64_t> folded_;  // room for finish
    std::uint64_t seen_ = 0;
    std::uint32_t window_ = 0;  // the last bytes seen
    bool wanted_ = false;
    bool broken_ = false;
    // The hashes of the trigrams wholly within bytes, set as flags; a
    // vector loop where the processor has one.
    using AddGrams = void (*)(unsigned char* flags, std::uint32_t mask, const unsigned char* bytes,
                              std::size_t length);
    // Packs the flags into bits, clearing them, and counts the bits set.
    using Pack = std::uint64_t (*)(unsigned char* flags, std::size_t count, std::uint64_t* bits);
    // The bits set in count words.
    using Count = std::uint64_t (*)(const std::uint64_t* words, std::size_t count);
    AddGrams addGrams_;
    Pack pack_;
    Count count_;
};

}  // namespace trawler
