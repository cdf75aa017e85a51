#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "search/file_buffer.h"
#include "search/match/matcher.h"
#include "search/system/platform.h"

namespace trawler {

struct ScanResult {
    bool found = false;
    bool reachedEnd = false;  // the scan stopped at the end of the file
    std::error_code error;    // set when the file could not be opened or read
    std::uint64_t bytes = 0;  // how many bytes were read
};

// Sees the bytes a scan reads, as they are read: how the index learns what a
// file holds from the reads a search makes anyway.
class ReadObserver {
  public:
    // length bytes read at offset of the file.
    virtual void bytesRead(std::uint64_t offset, const char* data, std::size_t length) = 0;
    // Whether the scan should read on to the end after a match, for the
    // observer's sake (what it answers stays the match).
    virtual bool wantsWholeFile() const = 0;

  protected:
    ReadObserver() = default;
    ReadObserver(const ReadObserver&) = default;
    ReadObserver& operator=(const ReadObserver&) = default;
    ~ReadObserver() = default;
};

// Answers whether a file, or a range of it, contains the pattern, reading in
// fixed-size chunks into one reused buffer, so memory does not depend on file
// sizes. The last pattern-length - 1 bytes of each chunk are carried in front
// of the next, so a match straddling two chunks is found. One scanner per
// thread; the matcher may be shared.
class ChunkScanner {
  public:
    // Small enough to stay in the core's cache between the read and the scan.
    static constexpr std::size_t kChunkSize = std::size_t{64} * 1024;
    static constexpr std::uint64_t kToEnd = UINT64_MAX;

    explicit ChunkScanner(const Matcher& matcher, std::size_t chunkSize = kChunkSize);

    // The whole file under path. Only regular files are read; anything else (a
    // FIFO, a device, a socket) counts as empty. The empty pattern is in every file.
    // Gives up, finding nothing, once stop is set.
    ScanResult scanPath(const std::string& path, const std::atomic<bool>* stop = nullptr);

    // The matches that start in [begin, end) of an open regular file: reads up
    // to pattern-length - 1 bytes past end, or to the end of the file for kToEnd.
    // The file ends at a read that returns nothing; where shortReadEndsFile
    // says the file system ends reads short only at the end, a short read at or
    // past knownSize ends it too, which spares a read per file. Gives up,
    // finding nothing, once stop is set.
    ScanResult scan(const InputFile& file, std::uint64_t begin, std::uint64_t end,
                    std::uint64_t knownSize, bool shortReadEndsFile,
                    const std::atomic<bool>* stop = nullptr);

    // The bytes one read asks for: the chunk size, or the pattern's length when longer.
    std::size_t chunkSize() const { return chunkSize_; }
    std::size_t patternSize() const { return matcher_.size(); }
    // Shows every read of the scans that follow to observer (null: none).
    void observe(ReadObserver* observer) { observer_ = observer; }
    ReadObserver* observer() const { return observer_; }

  private:
    static constexpr std::size_t kAlign = 64;  // a cache line

    const Matcher& matcher_;
    std::size_t chunkSize_;
    FileBuffer buffer_;
    ReadObserver* observer_ = nullptr;
};

}  // namespace trawler
