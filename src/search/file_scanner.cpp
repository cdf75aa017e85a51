/*
 * Searches a regular file by looping over read, find and carry until a match, the end or an error.
 * The buffer is shared by successive calls, so one scanner can serve only one call at a time.
 */
#include "search/file_scanner.h"

#include <algorithm>
#include <cstring>

#include "search/platform.h"

FileScanner::FileScanner(const Matcher& matcher, Diagnostics& diagnostics, std::size_t chunkSize)
    : matcher_(matcher),
      diagnostics_(diagnostics),
      // A chunk at least as long as the pattern keeps the carried bytes a
      // small share of each read.
      chunkSize_(std::max({chunkSize, matcher.size(), std::size_t{1}})) {}

bool FileScanner::contains(const std::string& path) {
    const std::size_t m = matcher_.size();
    // Must come before m - 1, which would wrap around; the file is not opened, so even a missing
    // path gives true.
    if (m == 0) return true;

    InputFile file;
    if (std::error_code error = file.open(path, InputFile::Mode::NonBlocking)) {
        diagnostics_.warn(path, error);
        return false;
    }
    bool regular = false;
    std::uint64_t size = 0;
    if (std::error_code error = file.regularFileSize(regular, size)) {
        diagnostics_.warn(path, error);
        return false;
    }
    if (!regular) return false;

    const std::size_t carry = m - 1;
    if (buffer_.capacity() < carry + chunkSize_) buffer_.reserve(carry + chunkSize_);
    char* bytes = buffer_.data();
    std::size_t held = 0;  // carried bytes at the front of the buffer
    for (;;) {
        std::size_t got = 0;
        if (std::error_code error = file.read(bytes + held, chunkSize_, got)) {
            diagnostics_.warn(path, error);
            return false;
        }
        if (got == 0) return false;
        held += got;
        if (held >= m && matcher_.find(bytes, held) != Matcher::npos) return true;
        // With m = 4 and held = 10, the last 3 bytes move to the front, too few to match alone.
        // After short reads held may be below carry, and then everything is kept.
        const std::size_t keep = std::min(held, carry);
        std::memmove(bytes, bytes + held - keep, keep);
        held = keep;
    }
}
