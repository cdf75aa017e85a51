#pragma once

#include <cstddef>
#include <string>

#include "search/diagnostics.h"
#include "search/file_buffer.h"
#include "search/matcher.h"

// Answers whether a file contains the pattern, reading it in fixed-size chunks
// into one reused buffer, so memory does not depend on file sizes. The last
// pattern-length - 1 bytes of each chunk are carried in front of the next, so
// a match straddling two chunks is found.
class FileScanner {
public:
    static constexpr std::size_t kChunkSize = 256 * 1024;

    FileScanner(const Matcher& matcher, Diagnostics& diagnostics,
                std::size_t chunkSize = kChunkSize);

    // Only regular files are read; anything else (a FIFO, a device, a socket)
    // counts as empty, and so does a file that cannot be opened or read, which
    // is also warned about. The empty pattern is in every file.
    bool contains(const std::string& path);

private:
    const Matcher& matcher_;
    Diagnostics& diagnostics_;
    std::size_t chunkSize_;
    FileBuffer buffer_;
};
