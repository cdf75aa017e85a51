#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "search/system/platform.h"

// The index file's format, all numbers little-endian:
//   "TRAWLIDX", version (u32), flags (u32, 0), start (i64, ns), root length
//   (u32) and root, entry count (u64), the entries, and a checksum (u64) of
//   everything before it. An entry: device, inode, size (u64 each),
//   modification and change times (i64 ns), the summary's bits as a power of
//   two (u8), and the summary's 2^n / 8 bytes.

namespace trawler {

struct IndexEntry {
    FileStamp stamp;
    std::uint8_t bitsLog2 = 0;
    std::size_t summaryAt = 0;  // in the bytes the entries are read from
};

struct IndexHeader {
    std::string root;      // the canonical root the entries were found under
    std::int64_t startNs;  // when the run that wrote it started
};

// Reads an index from bytes; an empty string when it is one, else why not.
// entries point into bytes, which must outlive them.
std::string decodeIndex(std::string_view bytes, IndexHeader& header,
                        std::vector<IndexEntry>& entries);

// The checksum: every 8-byte word mixed in turn by a step that is one to one
// in the word and in the state, so any one changed word changes the result.
class IndexChecksum {
  public:
    void add(std::string_view bytes);
    std::uint64_t value() const;

  private:
    std::uint64_t state_ = 0x243F6A8885A308D3ull;
    std::string tail_;
};

// Writes an index a piece at a time, with its checksum at the end.
class IndexWriter {
  public:
    IndexWriter(std::FILE* out, const IndexHeader& header, std::uint64_t entries);
    void entry(const FileStamp& stamp, unsigned bitsLog2, std::string_view summary);
    // Writes the checksum; the first failure of any write.
    std::error_code finish();

  private:
    void put(std::string_view bytes);
    void putU64(std::uint64_t value);
    void flushBuffer();

    std::FILE* out_;
    std::string buffer_;
    IndexChecksum checksum_;
    bool failed_ = false;
};

}  // namespace trawler
