// Arbitrary bytes as an index file: never a crash, and anything that is not
// a whole index of the root leaves nothing to skip by. Each input is tried as
// given and with its checksum made right, so the fuzzer reaches the entries.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "search/index/index_file.h"
#include "search/index/search_index.h"

namespace {

void check(const std::string& bytes) {
    trawler::IndexHeader header;
    std::vector<trawler::IndexEntry> entries;
    const std::string why = trawler::decodeIndex(bytes, header, entries);
    if (why.empty()) {
        for (const trawler::IndexEntry& entry : entries) {
            const std::size_t size = std::size_t{1} << (entry.bitsLog2 - 3);
            if (entry.summaryAt + size > bytes.size()) std::abort();
        }
    }
    trawler::SearchIndex index("unused");
    const std::string root = why.empty() ? header.root : "/root";
    const bool refused = !index.adopt(bytes, root).empty();
    if (refused != !why.empty()) std::abort();
    index.begin(trawler::PatternSet{{"needle"}}, false);
    // Refused, it skips nothing.
    if (refused && index.canSkip()) std::abort();
    trawler::FileStamp stamp;
    stamp.regular = true;
    if (refused && index.check(stamp) != trawler::SearchIndex::Verdict::Unknown) std::abort();
    if (!refused) {
        for (const trawler::IndexEntry& entry : entries) (void)index.check(entry.stamp);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    check(bytes);
    if (bytes.size() >= 8) {
        trawler::IndexChecksum sum;
        sum.add(std::string_view(bytes).substr(0, bytes.size() - 8));
        const std::uint64_t value = sum.value();
        for (unsigned i = 0; i < 8; ++i)
            bytes[bytes.size() - 8 + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        check(bytes);
    }
    return 0;
}
