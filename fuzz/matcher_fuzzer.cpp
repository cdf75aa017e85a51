// Fuzzes the Matcher and the chunked file scan on arbitrary pattern, haystack
// and chunk size against std::string_view::find.
//
// Input: chunk size (2 bytes), flags (1), pattern length (2), offset (2), then
// the pattern unless flags bit 0 takes it from the haystack at offset, then the
// haystack. The offset also places the boundary of a two-part range scan.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "search/match/chunk_scanner.h"
#include "search/match/matcher.h"
#include "search/system/platform.h"

using trawler::ChunkScanner;
using trawler::InputFile;
using trawler::Matcher;
using trawler::ScanResult;

namespace {

[[noreturn]] void mismatch(const char* what, std::size_t got, std::size_t want) {
    std::fprintf(stderr, "%s: got %zu, want %zu\n", what, got, want);
    std::abort();
}

// The haystack in a buffer of exactly its size, so any read past its end is
// caught by AddressSanitizer.
std::unique_ptr<char[]> exactCopy(std::string_view bytes) {
    std::unique_ptr<char[]> copy(new char[bytes.size()]);
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    return copy;
}

// Every search loop the matcher offers, where it lets one be chosen.
template <typename M, typename Check>
void forEachMatcher(std::string_view pattern, Check check) {
    if constexpr (requires { typename M::Engine; }) {
        for (auto engine : {M::Engine::best, M::Engine::avx2, M::Engine::sse2, M::Engine::scalar,
                            M::Engine::twoWay}) {
            check(M(pattern, engine));
        }
    } else {
        check(M(pattern));
    }
}

// An anonymous in-memory regular file holding the haystack, opened by path.
class MemoryFile {
  public:
    explicit MemoryFile(std::string_view bytes) : fd_(::memfd_create("haystack", MFD_CLOEXEC)) {
        if (fd_ < 0) std::abort();
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile() { ::close(fd_); }
    const std::string& path() const { return path_; }

  private:
    int fd_;
    std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 7) return -1;
    const std::size_t chunk = 1 + (data[0] | data[1] << 8) % 4096;
    const bool fromHaystack = data[2] & 1;
    std::size_t patternSize = data[3] | data[4] << 8;
    const std::size_t offset = data[5] | data[6] << 8;
    std::string_view rest(reinterpret_cast<const char*>(data) + 7, size - 7);

    std::string_view pattern;
    std::string_view haystack;
    if (fromHaystack) {
        haystack = rest;
        const std::size_t at = haystack.empty() ? 0 : offset % (haystack.size() + 1);
        pattern = haystack.substr(at, patternSize);
    } else {
        patternSize = std::min(patternSize, rest.size());
        pattern = rest.substr(0, patternSize);
        haystack = rest.substr(patternSize);
    }
    // Exact-size copies, and no storage at all for an empty range (as an empty
    // buffer gives), so every read outside the range is caught.
    const std::unique_ptr<char[]> patternBytes = exactCopy(pattern);
    const std::string_view patternView =
        pattern.empty() ? std::string_view() : std::string_view(patternBytes.get(), pattern.size());
    const std::unique_ptr<char[]> haystackBytes = exactCopy(haystack);
    const char* bytes = haystack.empty() ? nullptr : haystackBytes.get();
    const std::size_t first = haystack.find(pattern);
    const std::size_t split = offset % (haystack.size() + 1);
    const bool afterSplit = haystack.find(pattern, split) != std::string_view::npos;

    const MemoryFile file(haystack);
    forEachMatcher<Matcher>(patternView, [&](const Matcher& matcher) {
        const std::size_t found = matcher.find(bytes, haystack.size());
        if (found != (first == std::string_view::npos ? Matcher::npos : first)) {
            mismatch("Matcher::find", found, first);
        }
        // A range that starts inside the buffer, as when a scan carries bytes.
        if (split < haystack.size()) {
            const std::size_t inner = matcher.find(bytes + split, haystack.size() - split);
            const std::size_t want = haystack.substr(split).find(pattern);
            if (inner != (want == std::string_view::npos ? Matcher::npos : want)) {
                mismatch("Matcher::find from the split", inner, want);
            }
        }

        ChunkScanner scanner(matcher, chunk);
        const ScanResult whole = scanner.scanPath(file.path());
        if (whole.error) mismatch("scanPath failed", 0, 0);
        if (whole.found != (first != std::string_view::npos)) {
            mismatch("ChunkScanner::scanPath", whole.found, first != std::string_view::npos);
        }

        // Two parts, as a split scan of a large file: each finds exactly the
        // matches that start in it.
        InputFile input;
        if (input.open(file.path(), InputFile::Mode::NonBlocking)) std::abort();
        const ScanResult head = scanner.scan(input, 0, split, haystack.size(), true);
        const ScanResult tail =
            scanner.scan(input, split, ChunkScanner::kToEnd, haystack.size(), true);
        const bool headWant = pattern.empty() || first < split;
        if (head.found != headWant) mismatch("scan of [0, split)", head.found, headWant);
        if (tail.found != afterSplit) mismatch("scan of [split, end)", tail.found, afterSplit);
    });
    return 0;
}
