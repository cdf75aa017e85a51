#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "search/system/platform.h"

// The index file's format, all numbers little-endian:
//   "TRAWLIDX", version (u32), flags (u32, 0), start (i64, ns), root length
//   (u32) and root, entry count (u64), the entries, their summaries, and a
//   checksum (u64) of everything before it (see IndexChecksum). An entry: device, inode, size
//   (u64 each), modification and change times (i64 ns), the summary's bits as
//   a power of two (u8). The summaries, each of 2^n / 8 bytes, follow all the
//   entries in the same order.

namespace trawler {

// The bytes every index file begins with, whatever its version.
inline constexpr std::string_view kIndexMagic = "TRAWLIDX";

struct IndexEntry {
    FileStamp stamp;
    std::uint8_t bitsLog2 = 0;
    std::size_t fieldsAt = 0;   // in the bytes the entries are read from
    std::size_t summaryAt = 0;  // likewise
};

struct IndexHeader {
    std::string root;      // the canonical root the entries were found under
    std::int64_t startNs;  // when the run that wrote it started
};

// Reads an index from bytes; an empty string when it is one, else why not.
// (Its checksum on threads of its own where the bytes are many.)
// entries point into bytes, which must outlive them.
std::string decodeIndex(std::string_view bytes, IndexHeader& header,
                        std::vector<IndexEntry>& entries);
// The same, each entry handed to each as it is read, before the checksum is
// known to agree: on any answer but an empty one, drop what each was given.
std::string decodeIndex(std::string_view bytes, IndexHeader& header,
                        const std::function<void(const IndexEntry&)>& each);
// The entries alone, as decodeIndex reads them, of bytes an
// IndexVerification has not refused, the checksum not yet known: nothing
// may be decided on them until the verification agrees. Only where each
// entry's summary lies is kept (summaryAt, the n-th entry's at n); table is
// told first where their fixed fields lie (count of them, each
// kIndexEntryFixed bytes, from tableAt, all within bytes), so that another
// thread may read those meanwhile.
std::string decodeIndexSummaries(
    std::string_view bytes, IndexHeader& header, std::vector<std::uint32_t>& summaryAt,
    const std::function<void(std::size_t count, std::size_t tableAt)>& table);
// An entry's bytes before its summary: device, inode, size, the two times,
// the summary's size.
inline constexpr std::size_t kIndexEntryFixed = 5 * 8 + 1;
// The entry whose fields and summary are there, in bytes decodeIndex accepted.
IndexEntry indexEntryAt(std::string_view bytes, std::size_t fieldsAt, std::size_t summaryAt);

// The checksum: of each kBlock bytes in turn (the last block may be
// shorter) a block sum, and the block sums, as 8-byte words, summed once more
// the same way; so the blocks of a large index can be summed on many cores
// at once. A block sum mixes every 8-byte word into one of four lanes in turn
// (four chains the processor runs side by side) by a step that is one to one
// in the word and in the lane, and the lanes combined likewise, so any one
// changed word changes the result.
class IndexChecksum {
  public:
    static constexpr std::size_t kBlock = std::size_t{256} << 10;

    void add(std::string_view bytes);
    std::uint64_t value() const;

    // The sum of one block alone.
    static std::uint64_t ofBlock(std::string_view block);
    // The checksum of bytes whose blocks' sums these are, in order.
    static std::uint64_t ofBlockSums(const std::vector<std::uint64_t>& sums);

  private:
    class Lanes {
      public:
        void add(std::string_view bytes);
        std::uint64_t value() const;

      private:
        void word(std::uint64_t value) {
            std::uint64_t& lane = lanes_[words_ & 3];
            lane = step(lane, value);
            ++words_;
        }

        std::uint64_t lanes_[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull,
                                   0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull};
        std::uint64_t words_ = 0;
        std::string tail_;
    };
    static std::uint64_t step(std::uint64_t state, std::uint64_t word) {
        state = (state ^ word) * 0x9E3779B97F4A7C15ull;
        return (state << 31) | (state >> 33);
    }

    Lanes block_;              // the block being added to
    std::size_t inBlock_ = 0;  // bytes of it so far
    Lanes sums_;               // of the blocks before it
};

// An index file's checksum worked out beside the caller's own reading of it:
// begun at construction, on threads of its own where the bytes are many;
// agrees() lends the caller's thread to what is left and waits for the rest.
class IndexVerification {
  public:
    // bytes: the whole file; threads: at most this many of its own, each of
    // which then does afterwards (if any) before agrees() sees it end.
    IndexVerification(std::string_view bytes, unsigned threads,
                      std::function<void()> afterwards = {});
    ~IndexVerification();
    IndexVerification(const IndexVerification&) = delete;
    IndexVerification& operator=(const IndexVerification&) = delete;

    // What the start of the bytes says against their being an index of
    // this version ("" if nothing); then the checksum is not worked out.
    const std::string& refusal() const { return refusal_; }
    // Whether the checksum stored at the end agrees with the bytes before it.
    bool agrees();

  private:
    void sumBlocks();

    std::string_view summed_;
    std::uint64_t expected_ = 0;
    std::string refusal_;
    std::vector<std::uint64_t> sums_;
    std::atomic<std::size_t> next_{0};
    std::function<void()> afterwards_;
    std::vector<std::thread> threads_;
};

// Writes an index a piece at a time, with its checksum at the end: every
// entry, then every entry's summary in the same order.
class IndexWriter {
  public:
    IndexWriter(std::FILE* out, const IndexHeader& header, std::uint64_t entries);
    // The same into memory, appended to out: a journal's record, written at once.
    IndexWriter(std::string& out, const IndexHeader& header, std::uint64_t entries);
    void entry(const FileStamp& stamp, unsigned bitsLog2);
    void summary(std::string_view summary);
    // Writes the checksum; the first failure of any write, with its reason.
    std::error_code finish();

  private:
    // Bytes are gathered in the buffer up to kBuffer; a piece of kDirect or
    // more is written as it is.
    static constexpr std::size_t kBuffer = std::size_t{1} << 20;
    static constexpr std::size_t kDirect = std::size_t{64} << 10;
    void put(std::string_view bytes);
    void putU64(std::uint64_t value);
    void flushBuffer();
    void emit(std::string_view bytes);  // summed, then written
    void failed();

    void start(const IndexHeader& header, std::uint64_t entries);

    std::FILE* out_ = nullptr;
    std::string* memory_ = nullptr;  // instead of out_
    std::string buffer_;
    IndexChecksum checksum_;
    std::error_code error_;  // the first failure
};

}  // namespace trawler
