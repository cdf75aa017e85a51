#include "search/match/chunk_scanner.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace trawler {

ChunkScanner::ChunkScanner(const Matcher& matcher, std::size_t chunkSize)
    : matcher_(matcher),
      // A chunk at least as long as the pattern keeps the carried bytes a
      // small share of each read.
      chunkSize_(std::max({chunkSize, matcher.size(), std::size_t{1}})) {}

ScanResult ChunkScanner::scanPath(const std::string& path, const std::atomic<bool>* stop) {
    if (matcher_.matchesEverything()) return {true, false, {}};
    InputFile file;
    if (std::error_code error = file.open(path, InputFile::Mode::NonBlocking)) {
        // A socket, or a device without a driver, cannot be opened at all; like
        // every file that is not regular it counts as empty, without a warning.
        if (error == std::errc::no_such_device_or_address) return {};
        return {false, false, error};
    }
    bool regular = false;
    std::uint64_t size = 0;
    if (std::error_code error = file.regularFileSize(regular, size)) return {false, false, error};
    if (!regular) return {};
    // Read until a read returns nothing, whatever the file system.
    return scan(file, 0, kToEnd, size, false, stop);
}

ScanResult ChunkScanner::scan(const InputFile& file, std::uint64_t begin, std::uint64_t end,
                              std::uint64_t knownSize, bool shortReadEndsFile,
                              const std::atomic<bool>* stop) {
    if (matcher_.matchesEverything()) return {true, false, {}};
    const std::size_t m = matcher_.size();
    const std::size_t carry = m - 1;
    const std::uint64_t limit = end == kToEnd ? kToEnd : end + carry;
    // Reads go to an aligned place, the carried bytes just before it: the
    // system copies whole cache lines from its cache faster than a run
    // that starts part way into one.
    const std::size_t front = (carry + kAlign - 1) / kAlign * kAlign;
    if (buffer_.capacity() < front + chunkSize_ + kAlign) {
        buffer_.reserve(front + chunkSize_ + kAlign);
    }
    char* const raw = buffer_.data();
    const std::size_t misaligned = reinterpret_cast<std::uintptr_t>(raw + front) % kAlign;
    char* const place = raw + front + (misaligned == 0 ? 0 : kAlign - misaligned);
    std::size_t held = 0;  // carried bytes, just before place
    std::uint64_t offset = begin;
    // Once found, reading on only for an observer that wants the whole file.
    bool found = false;
    auto answer = [&](bool reachedEnd) {
        return ScanResult{found, reachedEnd, {}, offset - begin};
    };
    while (offset < limit) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) return answer(false);
        // A range that starts a few bytes before a chunk boundary (the rest
        // of a file after its first chunk, which a match may straddle) is
        // read on to the boundary after, into the room no carried bytes take
        // yet: every later read then starts at a multiple of the chunk size,
        // on whole pages, which are copied faster too.
        std::size_t before = 0;
        if (held == 0) {
            const auto past = static_cast<std::size_t>(offset % chunkSize_);
            if (past != 0 && chunkSize_ - past <= carry) before = chunkSize_ - past;
        }
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize_ + before, limit - offset));
        char* const into = place - before;
        std::size_t got = 0;
        if (std::error_code error = file.readAt(into, want, offset, got)) {
            // A match already found stands; the observer sees no end.
            if (found) return answer(false);
            return {false, false, error, offset - begin};
        }
        if (got == 0) return answer(true);
        if (observer_ != nullptr) observer_->bytesRead(offset, into, got);
        offset += got;
        if (!found && matcher_.find(into - held, held + got) != Matcher::npos) {
            found = true;
            if (observer_ == nullptr || !observer_->wantsWholeFile()) return answer(false);
        }
        if (shortReadEndsFile && got < want && offset >= knownSize) return answer(true);
        const std::size_t keep = std::min(held + got, carry);
        std::memmove(place - keep, into + got - keep, keep);
        held = keep;
    }
    return answer(false);
}

}  // namespace trawler
