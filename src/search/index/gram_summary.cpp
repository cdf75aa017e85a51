#include "search/index/gram_summary.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "search/match/simd_target.h"

namespace trawler {

namespace {
// Checking a few dozen of a long pattern's trigrams proves as much as
// checking them all, nearly always, at a bounded cost per file.
constexpr std::size_t kPatternGrams = 64;
// Bits per distinct trigram aimed at; a summary more than kFullest set
// proves too little for its size and is not kept.
constexpr double kBitsPerGram = 1.5;
constexpr double kFullest = 0.6;
// The flags a file is summarised in number at least this many per trigram
// it can hold, more than kBitsPerGram: the summary finish picks is never
// larger, and at that size never too full to keep (two fifths of the bits at
// most). More would cost packing them, and room in the cache the flags are
// set in, for nothing.
constexpr std::uint64_t kBuildBitsPerGram = 2;

unsigned buildLog2For(std::uint64_t size) {
    if (size == SummaryBuilder::kAnySize) return grams::kMaxBitsLog2;
    const std::uint64_t trigrams = size >= grams::kGram ? size - (grams::kGram - 1) : 1;
    unsigned log2 = grams::kMinBitsLog2;
    while (log2 < grams::kMaxBitsLog2 && (std::uint64_t{1} << log2) < kBuildBitsPerGram * trigrams)
        ++log2;
    return log2;
}

std::uint32_t trigramAt(const unsigned char* at) {
    return (std::uint32_t{at[0]} << 16) | (std::uint32_t{at[1]} << 8) | at[2];
}

// Without the library's call where the processor may lack the instruction.
std::uint64_t popcount64(std::uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return (x * 0x0101010101010101ull) >> 56;
}

// Each trigram's hash computed on its own, not from the last one's window,
// so that the processor overlaps them.
void addGramsScalar(unsigned char* flags, std::uint32_t mask, const unsigned char* bytes,
                    std::size_t length) {
    for (std::size_t s = 0; s + grams::kGram <= length; ++s)
        flags[grams::hash(trigramAt(bytes + s)) & mask] = 1;
}

// count flags, a multiple of 64, into count / 64 words, clearing them.
std::uint64_t packScalar(unsigned char* flags, std::size_t count, std::uint64_t* bits) {
    std::uint64_t set = 0;
    for (std::size_t w = 0; w < count / 64; ++w) {
        std::uint64_t word = 0;
        for (std::size_t b = 0; b < 8; ++b) {
            const unsigned char* at = flags + w * 64 + b * 8;
            std::uint64_t eight = 0;
            if constexpr (std::endian::native == std::endian::little) {
                std::memcpy(&eight, at, 8);
            } else {
                for (unsigned k = 0; k < 8; ++k) eight |= std::uint64_t{at[k]} << (8 * k);
            }
            // Eight flags of 0 or 1 gathered into the top byte, the first lowest.
            word |= ((eight * 0x0102040810204080ull) >> 56) << (8 * b);
        }
        std::memset(flags + w * 64, 0, 64);
        bits[w] = word;
        set += popcount64(word);
    }
    return set;
}

// The words of bits (count, a multiple of words) OR-ed into words words, a
// run of them at a time: the two never overlap, so the loop is a vector one.
void foldInto(std::uint64_t* __restrict folded, std::size_t words,
              const std::uint64_t* __restrict bits, std::size_t count) {
    for (std::size_t from = 0; from < count; from += words) {
        for (std::size_t w = 0; w < words; ++w) folded[w] |= bits[from + w];
    }
}

std::uint64_t countScalar(const std::uint64_t* words, std::size_t count) {
    std::uint64_t set = 0;
    for (std::size_t w = 0; w < count; ++w) set += popcount64(words[w]);
    return set;
}

#if defined(TRAWLER_SIMD_AVX2) && defined(__x86_64__)
#define TRAWLER_GRAMS_AVX2 1
// Sixteen trigrams a step: each 32-bit lane gathers its trigram's three
// bytes, most significant first, and eight lanes are hashed at once; the
// hashes go to memory whole and are read back one by one to store the flags
// (the loads have ports to spare; taking each out of a register costs the
// shuffles as many steps as the stores).
__attribute__((target("avx2"))) void addGramsAvx2(unsigned char* flags, std::uint32_t mask,
                                                  const unsigned char* bytes, std::size_t length) {
    const __m256i order = _mm256_setr_epi8(2, 1, 0, -1, 3, 2, 1, -1, 4, 3, 2, -1, 5, 4, 3, -1, 2, 1,
                                           0, -1, 3, 2, 1, -1, 4, 3, 2, -1, 5, 4, 3, -1);
    const __m256i factor = _mm256_set1_epi32(static_cast<int>(0x9E3779B1u));
    const __m256i low = _mm256_set1_epi32(static_cast<int>(mask));
    const auto hashes = [&](const unsigned char* at)
        __attribute__((target("avx2"), always_inline)) {
        const __m256i eight = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 4)), 1);
        const __m256i trigrams = _mm256_shuffle_epi8(eight, order);
        return _mm256_and_si256(
            _mm256_srli_epi32(_mm256_mullo_epi32(trigrams, factor), 32 - grams::kMaxBitsLog2), low);
    };
    alignas(32) std::uint32_t step[16];
    std::size_t s = 0;
    // The loads of a step reach 28 bytes on from its first trigram.
    for (; s + 28 <= length; s += 16) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(step), hashes(bytes + s));
        _mm256_store_si256(reinterpret_cast<__m256i*>(step + 8), hashes(bytes + s + 8));
        for (const std::uint32_t hash : step) flags[hash] = 1;
    }
    addGramsScalar(flags, mask, bytes + s, length - s);
}

__attribute__((target("avx2,popcnt"))) std::uint64_t packAvx2(unsigned char* flags,
                                                              std::size_t count,
                                                              std::uint64_t* bits) {
    const __m256i zero = _mm256_setzero_si256();
    std::uint64_t set = 0;
    for (std::size_t i = 0; i < count; i += 64) {
        // A flag's 1 moved to its byte's top bit, which movemask gathers.
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(flags + i));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(flags + i + 32));
        const auto a = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(lo, 7)));
        const auto b = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(hi, 7)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(flags + i), zero);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(flags + i + 32), zero);
        const std::uint64_t word = a | (std::uint64_t{b} << 32);
        bits[i / 64] = word;
        set += static_cast<std::uint64_t>(__builtin_popcountll(word));
    }
    return set;
}

__attribute__((target("popcnt"))) std::uint64_t countPopcnt(const std::uint64_t* words,
                                                            std::size_t count) {
    std::uint64_t set = 0;
    for (std::size_t w = 0; w < count; ++w)
        set += static_cast<std::uint64_t>(__builtin_popcountll(words[w]));
    return set;
}
#endif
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

SummaryBuilder::SummaryBuilder(Loops loops)
    : addGrams_(&addGramsScalar), pack_(&packScalar), count_(&countScalar) {
    if (loops == Loops::portable) return;
#if defined(TRAWLER_GRAMS_AVX2)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) {
        addGrams_ = &addGramsAvx2;
        pack_ = &packAvx2;
        count_ = &countPopcnt;
    }
#endif
}

void SummaryBuilder::start(bool wanted, std::uint64_t size) {
    wanted_ = wanted;
    broken_ = false;
    seen_ = 0;
    window_ = 0;
    if (!wanted) return;
    buildLog2_ = buildLog2For(size);
    limit_ = size;
    const std::size_t count = std::size_t{1} << buildLog2_;
    if (flags_.size() < count) flags_.resize(count);
    // Packing clears the flags it reads: only what a file left unfinished
    // set is cleared here.
    std::memset(flags_.data(), 0, std::min(dirty_, count));
    dirty_ = std::max(dirty_, count);
}

void SummaryBuilder::bytesRead(std::uint64_t offset, const char* data, std::size_t length) {
    if (!wanted_ || broken_) return;
    if (offset > seen_) {
        broken_ = true;  // a gap: the file was not read whole from its start
        return;
    }
    const std::uint64_t skip = seen_ - offset;  // bytes a carried-over read repeats
    if (skip >= length) return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data) + skip;
    const std::size_t n = length - static_cast<std::size_t>(skip);
    if (n > limit_ - seen_) {
        broken_ = true;  // longer than the flags were sized for: it changed
        return;
    }
    const std::uint32_t mask = (std::uint32_t{1} << buildLog2_) - 1;
    unsigned char* flags = flags_.data();
    // The trigrams begun in the reads before; the first two bytes of a file
    // make none yet.
    std::uint32_t window = window_;
    for (std::size_t i = 0; i < n && i + 1 < grams::kGram; ++i) {
        window = ((window << 8) | bytes[i]) & 0xFFFFFFu;
        if (seen_ + i + 1 >= grams::kGram) flags[grams::hash(window) & mask] = 1;
    }
    addGrams_(flags, mask, bytes, n);
    if (n >= grams::kGram - 1) window = (std::uint32_t{bytes[n - 2]} << 8) | bytes[n - 1];
    window_ = window;
    seen_ += n;
}

bool SummaryBuilder::finish(std::string& summaries, unsigned& log2) {
    if (!wanted_ || broken_) return false;
    const std::size_t count = std::size_t{1} << buildLog2_;
    bits_.resize(count / 64);
    const std::uint64_t set = pack_(flags_.data(), count, bits_.data());
    if (dirty_ <= count) dirty_ = 0;
    // The distinct trigrams that set this many of count flags, by linear
    // counting (of m flags, m ln(m / clear) are expected to leave that many clear).
    const auto m = static_cast<double>(count);
    const double distinct =
        set < count ? m * std::log(m / (m - static_cast<double>(set))) : m * grams::kMaxBitsLog2;
    log2 = grams::kMinBitsLog2;
    while (log2 < buildLog2_ &&
           static_cast<double>(std::uint64_t{1} << log2) < kBitsPerGram * distinct)
        ++log2;
    for (;; ++log2) {
        const std::size_t words = std::size_t{1} << (log2 - 6);
        std::uint64_t kept = set;
        if (log2 == buildLog2_) {
            folded_ = bits_;
        } else {
            folded_.assign(words, 0);
            foldInto(folded_.data(), words, bits_.data(), bits_.size());
            kept = count_(folded_.data(), words);
        }
        if (static_cast<double>(kept) <= kFullest * static_cast<double>(words * 64)) break;
        if (log2 == buildLog2_) return false;
    }
    // Bytes in order, the lowest bit of each first, whatever the machine.
    const std::size_t words = folded_.size();
    const std::size_t at = summaries.size();
    summaries.resize(at + words * 8);
    char* out = summaries.data() + at;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, folded_.data(), words * 8);
    } else {
        for (std::size_t w = 0; w < words; ++w) {
            for (unsigned b = 0; b < 8; ++b)
                out[w * 8 + b] = static_cast<char>((folded_[w] >> (8 * b)) & 0xFF);
        }
    }
    return true;
}

}  // namespace trawler
