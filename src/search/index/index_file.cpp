#include "search/index/index_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace trawler {

namespace {
constexpr std::string_view kMagic = kIndexMagic;
// 2: the entries' numbers in one table before all the summaries, so that
// reading an index streams through the table instead of hopping over each
// summary, a wait on memory per entry. 3: the checksum summed by blocks, so
// that many cores can verify a large index at once.
constexpr std::uint32_t kVersion = 3;
constexpr std::size_t kEntryFixed = kIndexEntryFixed;
// From this many blocks on an index's checksum is worked out on threads of
// its own; each thread is worth starting for a few blocks at least.
constexpr std::size_t kParallelBlocks = 8;
constexpr std::size_t kBlocksPerThread = 4;

std::uint64_t loadU64(const char* at) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 8; ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(at[i])) << (8 * i);
    return value;
}

// A cursor over the bytes that fails, once and for good, past their end.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool take(std::size_t size, const char*& at) {
        if (bytes_.size() - pos_ < size) return false;
        at = bytes_.data() + pos_;
        pos_ += size;
        return true;
    }
    bool u64(std::uint64_t& value) {
        const char* at = nullptr;
        if (!take(8, at)) return false;
        value = loadU64(at);
        return true;
    }
    bool u32(std::uint32_t& value) {
        const char* at = nullptr;
        if (!take(4, at)) return false;
        value = 0;
        for (unsigned i = 0; i < 4; ++i)
            value |= static_cast<std::uint32_t>(static_cast<unsigned char>(at[i])) << (8 * i);
        return true;
    }
    std::size_t position() const { return pos_; }
    std::size_t left() const { return bytes_.size() - pos_; }

  private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};
// An entry from its fixed fields, which lie at fieldsAt in the index's bytes.
IndexEntry entryFrom(const char* fields, std::size_t fieldsAt, std::size_t summaryAt) {
    IndexEntry entry;
    entry.stamp.identity.device = loadU64(fields);
    entry.stamp.identity.inode = loadU64(fields + 8);
    entry.stamp.size = loadU64(fields + 16);
    entry.stamp.modifiedNs = static_cast<std::int64_t>(loadU64(fields + 24));
    entry.stamp.changedNs = static_cast<std::int64_t>(loadU64(fields + 32));
    entry.stamp.regular = true;
    entry.bitsLog2 = static_cast<std::uint8_t>(fields[kEntryFixed - 1]);
    entry.fieldsAt = fieldsAt;
    entry.summaryAt = summaryAt;
    return entry;
}

// What follows the version: the header's fields and the entries, each
// given to each(fields, fieldsAt, summaryAt) once its summary's size is
// found to lie within the bytes.
template <class Each>
std::string decodeEntries(Reader& reader, IndexHeader& header, Each&& each,
                          const std::function<void(std::size_t count, std::size_t tableAt)>& told) {
    const char* at = nullptr;
    std::uint32_t flags = 0;
    std::uint64_t start = 0;
    std::uint32_t rootSize = 0;
    std::uint64_t count = 0;
    if (!reader.u32(flags) || flags != 0 || !reader.u64(start) || !reader.u32(rootSize) ||
        !reader.take(rootSize, at))
        return "index damaged";
    header.root.assign(at, rootSize);
    header.startNs = static_cast<std::int64_t>(start);
    if (!reader.u64(count) || count > reader.left() / (kEntryFixed + 8)) return "index damaged";
    const char* table = nullptr;
    const std::size_t tableAt = reader.position();
    if (!reader.take(static_cast<std::size_t>(count) * kEntryFixed, table)) return "index damaged";
    if (told) told(static_cast<std::size_t>(count), tableAt);
    // The summaries follow in the table's order, each where the last ended.
    std::size_t summaryAt = reader.position();
    const std::size_t summaries = reader.left();
    std::size_t used = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const char* fields = table + i * kEntryFixed;
        const auto log2 = static_cast<std::uint8_t>(fields[kEntryFixed - 1]);
        if (log2 < 6 || log2 > 20) return "index damaged";
        const std::size_t size = std::size_t{1} << (log2 - 3);
        if (summaries - used < size) return "index damaged";
        if (!each(fields, tableAt + static_cast<std::size_t>(i) * kEntryFixed, summaryAt))
            return "not an index (too many entries)";
        summaryAt += size;
        used += size;
    }
    if (used != summaries) return "index damaged";
    return {};
}

std::string decodeEntries(Reader& reader, IndexHeader& header,
                          const std::function<void(const IndexEntry&)>& each) {
    return decodeEntries(reader, header,
                         [&each](const char* fields, std::size_t fieldsAt, std::size_t summaryAt) {
                             each(entryFrom(fields, fieldsAt, summaryAt));
                             return true;
                         },
                         {});
}
}  // namespace

void IndexChecksum::Lanes::add(std::string_view bytes) {
    std::size_t i = 0;
    if (!tail_.empty()) {
        while (i < bytes.size() && tail_.size() < 8) tail_.push_back(bytes[i++]);
        if (tail_.size() < 8) return;
        word(loadU64(tail_.data()));
        tail_.clear();
    }
    // Word by word to the first lane, then four lanes a step: bytes added in
    // pieces of any size take the fast loop for nearly all of them.
    for (; i + 8 <= bytes.size() && (words_ & 3) != 0; i += 8) word(loadU64(bytes.data() + i));
    for (; i + 32 <= bytes.size(); i += 32) {
        const char* at = bytes.data() + i;
        lanes_[0] = step(lanes_[0], loadU64(at));
        lanes_[1] = step(lanes_[1], loadU64(at + 8));
        lanes_[2] = step(lanes_[2], loadU64(at + 16));
        lanes_[3] = step(lanes_[3], loadU64(at + 24));
        words_ += 4;
    }
    for (; i + 8 <= bytes.size(); i += 8) word(loadU64(bytes.data() + i));
    tail_.assign(bytes.substr(i));
}

std::uint64_t IndexChecksum::Lanes::value() const {
    char last[8] = {};
    std::memcpy(last, tail_.data(), tail_.size());
    // The length of the tail goes in too, so trailing zero bytes count.
    std::uint64_t state = step(0x452821E638D01377ull, loadU64(last));
    state = step(state, tail_.size());
    for (std::uint64_t lane : lanes_) state = step(state, lane);
    return state;
}

namespace {
std::string_view asWord(const std::uint64_t& value, char (&bytes)[8]) {
    for (unsigned i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return {bytes, 8};
}
}  // namespace

void IndexChecksum::add(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t take = std::min(bytes.size(), kBlock - inBlock_);
        block_.add(bytes.substr(0, take));
        inBlock_ += take;
        bytes.remove_prefix(take);
        if (inBlock_ == kBlock) {
            char word[8];
            sums_.add(asWord(block_.value(), word));
            block_ = Lanes();
            inBlock_ = 0;
        }
    }
}

std::uint64_t IndexChecksum::value() const {
    if (inBlock_ == 0) return sums_.value();
    Lanes sums = sums_;
    char word[8];
    sums.add(asWord(block_.value(), word));
    return sums.value();
}

std::uint64_t IndexChecksum::ofBlock(std::string_view block) {
    Lanes lanes;
    lanes.add(block);
    return lanes.value();
}

std::uint64_t IndexChecksum::ofBlockSums(const std::vector<std::uint64_t>& sums) {
    Lanes lanes;
    char word[8];
    for (const std::uint64_t sum : sums) lanes.add(asWord(sum, word));
    return lanes.value();
}

IndexVerification::IndexVerification(std::string_view bytes, unsigned threads,
                                     std::function<void()> afterwards)
    : afterwards_(std::move(afterwards)) {
    if (bytes.size() < kMagic.size() + 8 || bytes.substr(0, kMagic.size()) != kMagic) {
        refusal_ = "not an index";
        return;
    }
    if (bytes.size() < kMagic.size() + 8 + 8 + 4 + 8 + 8) {
        refusal_ = "index cut short";
        return;
    }
    std::uint32_t version = 0;
    for (unsigned i = 0; i < 4; ++i)
        version |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[kMagic.size() + i]))
                   << (8 * i);
    if (version != kVersion) {
        // An earlier build's index is no mystery to its user: say which it is.
        refusal_ = version < kVersion ? "index of an earlier version, " + std::to_string(version)
                                      : "index of an unknown version " + std::to_string(version);
        return;
    }
    summed_ = bytes.substr(0, bytes.size() - 8);
    expected_ = loadU64(bytes.data() + bytes.size() - 8);
    const std::size_t blocks = (summed_.size() + IndexChecksum::kBlock - 1) / IndexChecksum::kBlock;
    sums_.assign(blocks, 0);
    if (blocks < kParallelBlocks) return;  // all of it in agrees()
    const std::size_t helpers = std::min<std::size_t>(threads, blocks / kBlocksPerThread);
    try {
        for (std::size_t t = 0; t < helpers; ++t) {
            threads_.emplace_back([this] {
                sumBlocks();
                if (afterwards_) afterwards_();
            });
        }
    } catch (const std::system_error&) {
        // No more threads to be had: those started and agrees() do the rest.
    }
}

IndexVerification::~IndexVerification() {
    for (std::thread& thread : threads_) thread.join();
}

// Each block once, by whichever thread takes it first.
void IndexVerification::sumBlocks() {
    for (std::size_t b = next_.fetch_add(1, std::memory_order_relaxed); b < sums_.size();
         b = next_.fetch_add(1, std::memory_order_relaxed)) {
        sums_[b] = IndexChecksum::ofBlock(
            summed_.substr(b * IndexChecksum::kBlock, IndexChecksum::kBlock));
    }
}

bool IndexVerification::agrees() {
    if (!refusal_.empty()) return false;
    sumBlocks();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    return IndexChecksum::ofBlockSums(sums_) == expected_;
}

std::string decodeIndexSummaries(
    std::string_view bytes, IndexHeader& header, std::vector<std::uint32_t>& summaryAt,
    const std::function<void(std::size_t count, std::size_t tableAt)>& table) {
    Reader reader(bytes.substr(0, bytes.size() - 8));
    const char* at = nullptr;
    reader.take(kMagic.size() + 4, at);  // the magic and the version, already checked
    summaryAt.clear();
    // A tight loop: an index of many entries is read at every search.
    const auto count = [&summaryAt, &table](std::size_t entries, std::size_t tableAt) {
        if (entries < (std::size_t{1} << 30)) summaryAt.reserve(entries);
        table(entries, tableAt);
    };
    std::string why = decodeEntries(
        reader, header,
        [&summaryAt](const char*, std::size_t, std::size_t offset) {
            if (offset > UINT32_MAX || summaryAt.size() >= (std::size_t{1} << 30)) return false;
            summaryAt.push_back(static_cast<std::uint32_t>(offset));
            return true;
        },
        count);
    if (!why.empty()) summaryAt.clear();
    return why;
}

std::string decodeIndex(std::string_view bytes, IndexHeader& header,
                        std::vector<IndexEntry>& entries) {
    entries.clear();
    std::string why = decodeIndex(
        bytes, header, [&entries](const IndexEntry& entry) { entries.push_back(entry); });
    if (!why.empty()) entries.clear();
    return why;
}

IndexEntry indexEntryAt(std::string_view bytes, std::size_t fieldsAt, std::size_t summaryAt) {
    return entryFrom(bytes.data() + fieldsAt, fieldsAt, summaryAt);
}

std::string decodeIndex(std::string_view bytes, IndexHeader& header,
                        const std::function<void(const IndexEntry&)>& each) {
    IndexVerification verification(bytes, std::max(1U, availableProcessors() - 1));
    if (!verification.refusal().empty()) return verification.refusal();
    // The entries' own checks keep the reading within the bytes, whatever
    // they hold, and a checksum that differs decides the answer, as if it
    // had come first.
    Reader reader(bytes.substr(0, bytes.size() - 8));
    const char* at = nullptr;
    reader.take(kMagic.size() + 4, at);  // the magic and the version, already checked
    std::string why = decodeEntries(reader, header, each);
    if (!verification.agrees()) return "index damaged (its checksum differs)";
    return why;
}

IndexWriter::IndexWriter(std::FILE* out, const IndexHeader& header, std::uint64_t entries)
    : out_(out) {
    buffer_.reserve(kBuffer);
    start(header, entries);
}

IndexWriter::IndexWriter(std::string& out, const IndexHeader& header, std::uint64_t entries)
    : memory_(&out) {
    start(header, entries);
}

void IndexWriter::start(const IndexHeader& header, std::uint64_t entries) {
    put(kMagic);
    std::string fixed(8, '\0');
    for (unsigned i = 0; i < 4; ++i) fixed[i] = static_cast<char>((kVersion >> (8 * i)) & 0xFF);
    put(fixed);  // version, then flags 0
    putU64(static_cast<std::uint64_t>(header.startNs));
    const auto rootSize = static_cast<std::uint32_t>(header.root.size());
    for (unsigned i = 0; i < 4; ++i)
        buffer_.push_back(static_cast<char>((rootSize >> (8 * i)) & 0xFF));
    put(header.root);
    putU64(entries);
}

void IndexWriter::put(std::string_view bytes) {
    // A long piece goes to the file as it is, rather than copied first.
    if (out_ != nullptr && bytes.size() >= kDirect) {
        flushBuffer();
        emit(bytes);
        return;
    }
    buffer_.append(bytes);
    if (buffer_.size() >= kBuffer) flushBuffer();
}

void IndexWriter::putU64(std::uint64_t value) {
    char bytes[8];
    for (unsigned i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    put(std::string_view(bytes, 8));
}

void IndexWriter::flushBuffer() {
    if (buffer_.empty()) return;
    emit(buffer_);
    buffer_.clear();
}

void IndexWriter::emit(std::string_view bytes) {
    checksum_.add(bytes);
    if (memory_ != nullptr) {
        memory_->append(bytes);
    } else if (!error_ && std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) {
        failed();
    }
}

void IndexWriter::entry(const FileStamp& stamp, unsigned bitsLog2) {
    putU64(stamp.identity.device);
    putU64(stamp.identity.inode);
    putU64(stamp.size);
    putU64(static_cast<std::uint64_t>(stamp.modifiedNs));
    putU64(static_cast<std::uint64_t>(stamp.changedNs));
    const char log2 = static_cast<char>(bitsLog2);
    put(std::string_view(&log2, 1));
}

void IndexWriter::summary(std::string_view summary) { put(summary); }

std::error_code IndexWriter::finish() {
    flushBuffer();
    const std::uint64_t sum = checksum_.value();
    char bytes[8];
    for (unsigned i = 0; i < 8; ++i) bytes[i] = static_cast<char>((sum >> (8 * i)) & 0xFF);
    if (memory_ != nullptr) {
        memory_->append(bytes, 8);
        return {};
    }
    if (!error_ && std::fwrite(bytes, 1, 8, out_) != 8) failed();
    if (!error_ && std::fflush(out_) != 0) failed();
    return error_;
}

// The system's reason, which the failed call left (a full disk is "No space
// left on device"); a stream that fails without one is an I/O error.
void IndexWriter::failed() {
    error_ = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

}  // namespace trawler
