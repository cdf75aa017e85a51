#include "search/index/gram_summary.h"

#include <algorithm>
#include <bit>

namespace trawler {

namespace {
// Checking a few dozen of a long pattern's trigrams proves as much as
// checking them all, nearly always, at a bounded cost per file.
constexpr std::size_t kPatternGrams = 64;
// Bits per distinct trigram aimed at; a summary more than kFullest set
// proves too little for its size and is not kept.
constexpr double kBitsPerGram = 1.5;
constexpr double kFullest = 0.6;
}  // namespace

PatternGrams::PatternGrams(std::string_view pattern) {
    if (pattern.size() < grams::kGram) return;
    std::uint32_t window = 0;
    for (std::size_t i = 0; i < pattern.size() && hashes_.size() < kPatternGrams; ++i) {
        window = ((window << 8) | static_cast<unsigned char>(pattern[i])) & 0xFFFFFFu;
        if (i + 1 < grams::kGram) continue;
        const std::uint32_t hash = grams::hash(window);
        if (std::find(hashes_.begin(), hashes_.end(), hash) == hashes_.end())
            hashes_.push_back(hash);
    }
}

bool PatternGrams::absentFrom(const unsigned char* summary, unsigned log2) const {
    return std::any_of(hashes_.begin(), hashes_.end(),
                       [&](std::uint32_t hash) { return !grams::has(summary, log2, hash); });
}

SummaryBuilder::SummaryBuilder()
    : bits_(std::size_t{1} << (grams::kMaxBitsLog2 - 6), 0), touched_(bits_.size() + 1, 0) {}

void SummaryBuilder::clear() {
    for (std::size_t i = 0; i < touchedCount_; ++i) bits_[touched_[i]] = 0;
    touchedCount_ = 0;
    seen_ = 0;
    window_ = 0;
}

void SummaryBuilder::start(bool wanted) {
    clear();
    wanted_ = wanted;
    broken_ = false;
}

void SummaryBuilder::bytesRead(std::uint64_t offset, const char* data, std::size_t length) {
    if (!wanted_ || broken_) return;
    if (offset > seen_) {
        broken_ = true;  // a gap: the file was not read whole from its start
        return;
    }
    const std::uint64_t skip = seen_ - offset;  // bytes a carried-over read repeats
    if (skip >= length) return;
    std::uint32_t window = window_;
    std::uint64_t seen = seen_;
    std::size_t i = static_cast<std::size_t>(skip);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    // The first two bytes of a file make no trigram yet.
    for (; i < length && seen + 1 < grams::kGram; ++i, ++seen)
        window = ((window << 8) | bytes[i]) & 0xFFFFFFu;
    // Without a branch on whether a trigram is new, which text makes as
    // unpredictable as it is common: every bit is set, and a word's number
    // is stored each time but kept only when the word was empty.
    std::uint64_t* bits = bits_.data();
    std::uint32_t* touched = touched_.data();
    std::size_t count = touchedCount_;
    seen += length - i;
    for (; i < length; ++i) {
        window = ((window << 8) | bytes[i]) & 0xFFFFFFu;
        const std::uint32_t hash = grams::hash(window);
        std::uint64_t& word = bits[hash >> 6];
        const std::uint64_t old = word;
        word = old | (std::uint64_t{1} << (hash & 63));
        touched[count] = hash >> 6;
        count += old == 0 ? 1 : 0;
    }
    touchedCount_ = count;
    window_ = window;
    seen_ = seen;
}

bool SummaryBuilder::finish(std::string& summary, unsigned& log2) {
    if (!wanted_ || broken_) return false;
    std::uint64_t distinct = 0;
    for (std::size_t i = 0; i < touchedCount_; ++i)
        distinct += static_cast<std::uint64_t>(std::popcount(bits_[touched_[i]]));
    log2 = grams::kMinBitsLog2;
    while (log2 < grams::kMaxBitsLog2 && static_cast<double>(std::uint64_t{1} << log2) <
                                             kBitsPerGram * static_cast<double>(distinct))
        ++log2;
    for (;; ++log2) {
        const std::size_t words = std::size_t{1} << (log2 - 6);
        folded_.assign(words, 0);
        for (std::size_t i = 0; i < touchedCount_; ++i)
            folded_[touched_[i] & (words - 1)] |= bits_[touched_[i]];
        std::uint64_t set = 0;
        for (std::uint64_t word : folded_) set += static_cast<std::uint64_t>(std::popcount(word));
        if (static_cast<double>(set) <= kFullest * static_cast<double>(words * 64)) break;
        if (log2 == grams::kMaxBitsLog2) return false;
    }
    // Bytes in order, the lowest bit of each first, whatever the machine.
    const std::size_t words = folded_.size();
    summary.resize(words * 8);
    for (std::size_t w = 0; w < words; ++w) {
        for (unsigned b = 0; b < 8; ++b)
            summary[w * 8 + b] = static_cast<char>((folded_[w] >> (8 * b)) & 0xFF);
    }
    return true;
}

}  // namespace trawler
