// Fuzzes the Matcher and the chunked file scan on arbitrary pattern, haystack
// and chunk size against std::string_view::find, and on pattern sets against
// a naive model.
//
// Input: chunk size (2 bytes), flags (1), pattern length (2), offset (2), then
// the pattern unless flags bit 0 takes it from the haystack at offset, then the
// haystack. The offset also places the boundary of a two-part range scan.
// Flags bit 1 makes the pattern bytes a set, split at each '\n' (so empty
// patterns and duplicates occur); bit 2 ignores case, for a set.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "search/match/chunk_scanner.h"
#include "search/match/matcher.h"
#include "search/system/platform.h"

using trawler::ChunkScanner;
using trawler::InputFile;
using trawler::Matcher;
using trawler::PatternSet;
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
        for (auto engine : {M::Engine::best, M::Engine::avx512, M::Engine::avx2, M::Engine::sse2,
                            M::Engine::scalar, M::Engine::twoWay}) {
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

bool equalAt(std::string_view hay, std::size_t at, std::string_view p, bool fold) {
    if (at + p.size() > hay.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        char a = hay[at + i];
        char b = p[i];
        if (fold && a >= 'A' && a <= 'Z') a = static_cast<char>(a | 0x20);
        if (fold && b >= 'A' && b <= 'Z') b = static_cast<char>(b | 0x20);
        if (a != b) return false;
    }
    return true;
}

// Whether some pattern starts at `at`, and ends by `end`.
bool startsAt(std::string_view hay, std::size_t at, std::size_t end, const PatternSet& set) {
    for (const std::string& p : set.patterns) {
        if (at + p.size() <= end && equalAt(hay, at, p, set.ignoreCase)) return true;
    }
    return false;
}

// A set: find() proposes an occurrence exactly when there is one; a scan of
// the whole file agrees; a range scan of [0, split) sees the bytes up to the
// longest pattern less one past split, and [split, end) every match starting
// from split on.
void checkSet(const PatternSet& set, std::string_view haystack, const char* bytes,
              std::size_t chunk, std::size_t split, const MemoryFile& file) {
    std::size_t longest = 0;
    for (const std::string& p : set.patterns) longest = std::max(longest, p.size());
    bool any = false;
    bool tailWant = false;
    bool headWant = false;
    const std::size_t headEnd = std::min(haystack.size(), split + (longest == 0 ? 0 : longest - 1));
    for (std::size_t at = 0; at <= haystack.size(); ++at) {
        if (!startsAt(haystack, at, haystack.size(), set)) continue;
        any = true;
        if (at >= split) tailWant = true;
        if (startsAt(haystack, at, headEnd, set)) headWant = true;
    }
    for (auto engine : {Matcher::Engine::best, Matcher::Engine::avx512, Matcher::Engine::avx2,
                        Matcher::Engine::sse2, Matcher::Engine::scalar, Matcher::Engine::twoWay}) {
        const Matcher matcher(set, engine);
        if (matcher.matchesEverything()) {
            headWant = tailWant = any = true;
        }
        const std::size_t found = matcher.find(bytes, haystack.size());
        if ((found != Matcher::npos) != any) mismatch("set find", found, any);
        if (found != Matcher::npos && !startsAt(haystack, found, haystack.size(), set)) {
            mismatch("set find: no pattern starts there", found, 0);
        }
        ChunkScanner scanner(matcher, chunk);
        const ScanResult whole = scanner.scanPath(file.path());
        if (whole.error) mismatch("scanPath failed", 0, 0);
        if (whole.found != any) mismatch("set scanPath", whole.found, any);
        InputFile input;
        if (input.open(file.path(), InputFile::Mode::NonBlocking)) std::abort();
        const ScanResult head = scanner.scan(input, 0, split, haystack.size(), true);
        const ScanResult tail =
            scanner.scan(input, split, ChunkScanner::kToEnd, haystack.size(), true);
        if (head.found != headWant) mismatch("set scan of [0, split)", head.found, headWant);
        if (tail.found != tailWant) mismatch("set scan of [split, end)", tail.found, tailWant);
    }
}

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
    if (data[2] & 2) {
        PatternSet set;
        set.ignoreCase = (data[2] & 4) != 0;
        std::size_t start = 0;
        while (true) {
            const std::size_t end = pattern.find('\n', start);
            set.patterns.emplace_back(pattern.substr(start, end - start));
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        checkSet(set, haystack, bytes, chunk, split, file);
        return 0;
    }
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
