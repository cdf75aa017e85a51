#include "search/index/search_index.h"

#include <algorithm>
#include <boost/filesystem/path.hpp>
#include <cstdio>
#include <memory>
#include <thread>

#include "search/system/platform.h"
#include "search/walker.h"

namespace trawler {

namespace {
// Larger than any index a tree of millions of files makes: anything bigger
// is not one of ours.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;
}  // namespace

namespace {
// A temporary's name: the index's, ".tmp", then digits, '-' and digits.
bool isTemporaryOf(std::string_view name, std::string_view index) {
    if (name.size() <= index.size() + 4 || name.substr(0, index.size()) != index ||
        name.substr(index.size(), 4) != ".tmp")
        return false;
    const std::string_view rest = name.substr(index.size() + 4);
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (i != dash && (rest[i] < '0' || rest[i] > '9')) return false;
    }
    return true;
}

std::string temporaryName(const std::string& index, const void* writer) {
    return index + ".tmp" + std::to_string(wallClockNs()) + "-" +
           std::to_string(reinterpret_cast<std::uintptr_t>(writer));
}

// A file of this writer's own beside the index, renamed over its target once
// whole; removed unless it was.
class Temporary {
  public:
    Temporary() = default;
    ~Temporary() {
        if (!path_.empty()) removeFile(path_);
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    // Creates it beside index (0600, locked), open for writing as out.
    std::error_code create(const std::string& index, const void* writer, std::FILE*& out) {
        std::string name = temporaryName(index, writer);
        std::error_code created = createPrivateFile(name, out);
        if (created == std::errc::file_exists) created = createPrivateFile(name += "0", out);
        if (!created) path_ = std::move(name);
        return created;
    }
    // Closes out and, without an error so far, renames the file over to;
    // the first error.
    std::error_code replace(std::FILE* out, std::error_code error, const std::string& to) {
        if (std::fclose(out) != 0 && !error)
            error = std::error_code(errno, std::generic_category());
        if (!error) error = replaceFile(path_, to);
        if (!error) path_.clear();
        return error;
    }

  private:
    std::string path_;
};
}  // namespace

// Beside the index, in its directory: its own temporaries only, and only
// those made before this run by writers that no longer hold them.
void SearchIndex::removeAbandonedTemporaries() const {
    const boost::filesystem::path index(path_);
    std::string dir;
    if (canonicalPath(index.has_parent_path() ? index.parent_path().string() : ".", dir)) return;
    const std::string name = index.filename().string();
    const std::int64_t now = wallClockNs();
    DirectoryReader reader;
    if (reader.open(dir)) return;
    std::vector<std::string> found;
    DirectoryReader::Entry entry;
    for (std::error_code error; reader.next(entry, error);) {
        if (isTemporaryOf(entry.name, name)) found.push_back(entry.name);
    }
    for (const std::string& temporary : found) {
        std::string path = dir;
        appendName(path, temporary);
        removeAbandoned(path, now);
    }
}

std::string SearchIndex::load(const std::string& canonicalRoot) {
    root_ = canonicalRoot;
    slots_.clear();
    summaryAt_.clear();
    provenAbsent_.clear();
    entryCount_ = 0;
    adopted_.clear();
    bytes_ = {};
    foreign_ = false;
    journalRead_.clear();
    journalBytes_ = {};
    journaled_.clear();
    journal_ = JournalState::none;
    journalEnd_ = 0;
    // What another user's index says of files is not this run's to learn,
    // nor is the file this run's to replace.
    if (bool another = false; !ownedByAnotherUser(path_, another) && another) {
        foreign_ = true;
        return "owned by another user, so neither used nor replaced";
    }
    removeAbandonedTemporaries();
    if (const std::error_code error = mapped_.open(path_, kMaxFileBytes)) {
        if (error == std::errc::file_too_large) return "not an index (too large)";
        if (error == std::errc::invalid_argument || error == std::errc::io_error)
            return "cannot be read";
        return {};  // none yet, or none this run may read: this run writes it
    }
    bytes_ = mapped_.bytes();
    // The checksum on other cores while this thread reads the entries and
    // builds their table; those cores then test the entries against the
    // pattern (see markProvenAbsent) with it. Nothing is decided on them
    // before the checksum agrees.
    setMarking(Marking::waiting);
    std::string why;
    {
        IndexVerification verification(bytes_, std::max(1U, availableProcessors() - 1), [this] {
            awaitMarking();
            if (marking_.load() == Marking::go) markPieces();
        });
        // Whatever happens, no thread waits on for its share.
        struct Release {
            SearchIndex& index;
            ~Release() {
                {
                    const std::lock_guard lock(index.markingMutex_);
                    if (index.marking_.load() == Marking::waiting)
                        index.marking_.store(Marking::none);
                }
                index.markingChanged_.notify_all();
            }
        } release{*this};
        why = verification.refusal();
        if (why.empty()) {
            why = adoptBytes(canonicalRoot, &verification);
        } else {
            bytes_ = {};
            mapped_.close();
        }
    }
    if (!why.empty()) {
        buildSlots();  // none
        provenAbsent_.clear();
    }
    return why;
}

std::string SearchIndex::adopt(std::string bytes, const std::string& canonicalRoot) {
    mapped_.close();
    provenAbsent_.clear();
    adopted_ = std::move(bytes);
    bytes_ = adopted_;
    std::string why = adoptBytes(canonicalRoot, nullptr);
    buildSlots();
    markProvenAbsent();
    return why;
}

std::string SearchIndex::adoptBytes(const std::string& canonicalRoot,
                                    IndexVerification* verification) {
    root_ = canonicalRoot;
    slots_.clear();
    entryCount_ = 0;
    IndexHeader header;
    summaryAt_.clear();
    std::string why;
    if (verification != nullptr) {
        // The table is built from the entries' fixed fields on a thread of
        // its own while this one reads where their summaries lie: it needs
        // nothing else of them.
        std::jthread table;
        bool tableBuilt = false;
        const auto told = [&](std::size_t count, std::size_t tableAt) {
            tableAt_ = tableAt;
            if (count >= (std::size_t{1} << 30)) return;  // refused
            try {
                table = std::jthread([this, count] { buildBaseSlots(count, count); });
                tableBuilt = true;
            } catch (const std::system_error&) {
                // No thread to be had: built here, after the reading.
            }
        };
        why = decodeIndexSummaries(bytes_, header, summaryAt_, told);
        if (why.empty() && header.root != canonicalRoot)
            why = "index of another root, " + header.root;
        if (why.empty()) {
            loadJournal();
            // This thread tests entries with the helpers while the table is built.
            startMarking();
            if (marking_.load() == Marking::go) markPieces();
        } else {
            setMarking(Marking::none);
        }
        if (table.joinable()) table.join();
        if (why.empty()) {
            if (!tableBuilt) buildBaseSlots(summaryAt_.size(), summaryAt_.size());
            addJournalSlots();
        }
        // A checksum that differs decides the answer, as if it had come first.
        if (!verification->agrees()) why = "index damaged (its checksum differs)";
    } else {
        bool tooMany = false;
        why = decodeIndex(bytes_, header, [&](const IndexEntry& entry) {
            if (summaryAt_.empty()) tableAt_ = entry.fieldsAt;
            if (summaryAt_.size() >= (std::size_t{1} << 30) || entry.summaryAt > UINT32_MAX)
                tooMany = true;
            else
                summaryAt_.push_back(static_cast<std::uint32_t>(entry.summaryAt));
        });
        if (why.empty() && tooMany) why = "not an index (too many entries)";
        if (why.empty() && header.root != canonicalRoot)
            why = "index of another root, " + header.root;
    }
    if (!why.empty()) {
        summaryAt_.clear();
        bytes_ = {};
        adopted_.clear();
        mapped_.close();
        journalRead_.clear();
        journalBytes_ = {};
        journaled_.clear();
        journal_ = JournalState::none;
        journalEnd_ = 0;
        return why;
    }
    return {};
}

namespace {
// The journal's header: magic, version, 0, then the size and the checksum
// (its last 8 bytes) of the index it belongs to.
constexpr std::string_view kJournalMagic = "TRAWLJNL";
constexpr std::uint32_t kJournalVersion = 1;
constexpr std::size_t kJournalHeader = 8 + 4 + 4 + 8 + 8;

std::uint64_t loadU64(const char* at) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 8; ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(at[i])) << (8 * i);
    return value;
}

void putU64(std::string& out, std::uint64_t value) {
    for (unsigned i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string journalHeader(std::string_view index) {
    std::string header(kJournalMagic);
    putU64(header, kJournalVersion);  // the version, then 0
    putU64(header, index.size());
    putU64(header, loadU64(index.data() + index.size() - 8));
    return header;
}
}  // namespace

// Only beside an index read whole, and only a journal of this user's that
// names that index; each record is an index of its own, checked as one.
void SearchIndex::loadJournal() {
    if (bytes_.empty()) return;
    const std::string path = journalPath();
    if (bool another = false; !ownedByAnotherUser(path, another) && another) {
        journal_ = JournalState::unusable;
        return;
    }
    InputFile file;
    if (const std::error_code error = file.open(path, InputFile::Mode::NonBlocking)) {
        journal_ = error == std::errc::no_such_file_or_directory ? JournalState::none
                                                                 : JournalState::unusable;
        return;
    }
    journal_ = JournalState::unusable;  // until read whole and found to be one
    bool regular = false;
    std::uint64_t length = 0;
    if (file.regularFileSize(regular, length) || !regular || length > bytes_.size()) return;
    journalRead_.resize(static_cast<std::size_t>(length));
    std::size_t have = 0;
    for (std::size_t got = 1; have < journalRead_.size() && got != 0; have += got) {
        if (file.read(journalRead_.data() + have, journalRead_.size() - have, got)) return;
    }
    journalRead_.resize(have);
    const std::string_view bytes = journalRead_;
    if (bytes.size() < kJournalHeader || bytes.substr(0, kJournalHeader) != journalHeader(bytes_)) {
        journalRead_.clear();
        return;  // another index's, or not one
    }
    journalBytes_ = bytes;
    std::size_t at = kJournalHeader;
    journal_ = JournalState::usable;
    while (at < bytes.size()) {
        const std::uint64_t size = bytes.size() - at >= 8 ? loadU64(bytes.data() + at) : 0;
        if (size == 0 || size > bytes.size() - at - 8) break;
        const std::size_t recordAt = at + 8;
        IndexHeader header;
        const std::size_t before = journaled_.size();
        const std::string why =
            decodeIndex(bytes.substr(recordAt, size), header, [&](const IndexEntry& entry) {
                journaled_.push_back({recordAt + entry.fieldsAt, recordAt + entry.summaryAt});
            });
        if (!why.empty() || header.root != root_ ||
            summaryAt_.size() + journaled_.size() >= (std::size_t{1} << 30)) {
            journaled_.resize(before);
            break;
        }
        at = recordAt + size;
    }
    // A torn end: nothing may follow it, or it would never be read.
    if (at != bytes.size()) journal_ = JournalState::unusable;
    journalEnd_ = at;
}

bool SearchIndex::journalReplaceable() const {
    const std::string path = journalPath();
    bool another = false;
    if (const std::error_code error = ownedByAnotherUser(path, another)) {
        return error == std::errc::no_such_file_or_directory;
    }
    if (another) return false;
    InputFile file;
    if (const std::error_code error = file.open(path, InputFile::Mode::NonBlocking)) {
        return error == std::errc::no_such_file_or_directory;
    }
    bool regular = false;
    std::uint64_t length = 0;
    if (file.regularFileSize(regular, length) || !regular || length < kJournalMagic.size()) {
        return false;
    }
    std::string magic(kJournalMagic.size(), '\0');
    std::size_t have = 0;
    for (std::size_t got = 1; have < magic.size() && got != 0; have += got) {
        if (file.read(magic.data() + have, magic.size() - have, got)) return false;
    }
    return have == magic.size() && magic == kJournalMagic;
}

void SearchIndex::buildSlots() {
    buildBaseSlots(summaryAt_.size(), summaryAt_.size() + journaled_.size());
    addJournalSlots();
}

// Only from the fixed fields in bytes_ at tableAt_, so that it may run
// while summaryAt_ is filled, the journal read and the entries tested. A file the index lists twice
// goes in twice, the later further along its run of slots, so that the first is what a lookup meets
// (and used_ marks): the first is kept.
void SearchIndex::buildBaseSlots(std::size_t count, std::size_t room) {
    std::size_t size = 16;
    while (size < 2 * room) size *= 2;
    slots_.assign(size, 0);
    const std::size_t mask = size - 1;
    for (std::size_t n = 0; n < count; ++n) {
        // Offsets into bytes_, which holds nothing (no pointer) when there are no entries.
        const char* fields = bytes_.data() + tableAt_ + n * kIndexEntryFixed;
        std::size_t slot = KeyHash{}(Key{loadU64(fields), loadU64(fields + 8)}) & mask;
        while (slots_[slot] != 0) slot = (slot + 1) & mask;
        slots_[slot] = static_cast<std::uint32_t>(n + 1);
    }
    entryCount_ = count;
    used_ = std::make_unique<std::atomic<bool>[]>(size);
}

// The journal's entries, after the base table: each over the entry of the
// same file, if there is one, as the later word.
void SearchIndex::addJournalSlots() {
    // Built before the journal was read: too small for it, built again.
    if (2 * (summaryAt_.size() + journaled_.size()) > slots_.size())
        buildBaseSlots(summaryAt_.size(), summaryAt_.size() + journaled_.size());
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t total = baseCount() + static_cast<std::uint32_t>(journaled_.size());
    for (std::uint32_t n = baseCount(); n < total; ++n) {
        const FileIdentity id = entryNumbered(n).stamp.identity;
        std::size_t slot = KeyHash{}(Key{id.device, id.inode}) & mask;
        while (slots_[slot] != 0 && !holds(slot, id.device, id.inode)) slot = (slot + 1) & mask;
        if (slots_[slot] == 0) ++entryCount_;
        slots_[slot] = n + 1;
    }
}

void SearchIndex::begin(const PatternSet& patterns, bool buildOnly) {
    grams_.clear();
    gramsUsable_ = !patterns.ignoreCase && !patterns.patterns.empty();
    for (const std::string& pattern : patterns.patterns) {
        grams_.emplace_back(pattern);
        if (!grams_.back().usable()) gramsUsable_ = false;
    }
    buildOnly_ = buildOnly;
    startNs_ = wallClockNs();
    markProvenAbsent();
}

// Every entry asked once, in the order the entries and their summaries lie
// in: a stream through memory the processor reads ahead in, where a test at
// each lookup would wait for a summary from memory. Large indexes are split
// over a few threads.
void SearchIndex::markProvenAbsent() {
    startMarking();
    if (marking_.load() != Marking::go) return;
    const std::size_t threads = std::min<std::size_t>(
        {availableProcessors(), provenAbsent_.size() / kWordsPerMarker + 1, 8});
    std::vector<std::thread> helpers;
    try {
        while (helpers.size() + 1 < threads) helpers.emplace_back([this] { markPieces(); });
    } catch (const std::system_error&) {
        // No more threads to be had: those started and this one do the rest.
    }
    markPieces();
    for (std::thread& helper : helpers) helper.join();
}

void SearchIndex::startMarking() {
    const std::size_t total = summaryAt_.size() + journaled_.size();
    provenAbsent_.assign((total + 63) / 64, 0);
    markNext_.store(0);
    setMarking(gramsUsable_ && !buildOnly_ && total != 0 ? Marking::go : Marking::none);
}

void SearchIndex::setMarking(Marking marking) {
    {
        const std::lock_guard lock(markingMutex_);
        marking_.store(marking);
    }
    markingChanged_.notify_all();
}

void SearchIndex::awaitMarking() {
    std::unique_lock lock(markingMutex_);
    markingChanged_.wait(lock, [this] { return marking_.load() != Marking::waiting; });
}

// Pieces taken in turn, so that a thread that starts late or runs slower
// takes fewer; each its own words of the bits.
void SearchIndex::markPieces() {
    const std::size_t total = summaryAt_.size() + journaled_.size();
    const std::size_t words = provenAbsent_.size();
    for (std::size_t from = markNext_.fetch_add(kWordsPerPiece); from < words;
         from = markNext_.fetch_add(kWordsPerPiece)) {
        for (std::size_t w = from; w < std::min(words, from + kWordsPerPiece); ++w) {
            std::uint64_t bits = 0;
            const std::size_t end = std::min(total, (w + 1) * 64);
            for (std::size_t n = w * 64; n < end; ++n) {
                // The summaries a few entries on asked for meanwhile: each
                // is a wait on memory, and they lie apart.
                if (n + kLookAhead < total) {
                    const auto ahead = static_cast<std::uint32_t>(n + kLookAhead);
                    const IndexEntry entry = entryNumbered(ahead);
                    const auto* summary = reinterpret_cast<const unsigned char*>(
                        bytesOf(ahead).data() + entry.summaryAt);
                    __builtin_prefetch(grams_.front().firstLook(summary, entry.bitsLog2));
                }
                const auto number = static_cast<std::uint32_t>(n);
                if (provesAbsent(number, entryNumbered(number)))
                    bits |= std::uint64_t{1} << (n & 63);
            }
            provenAbsent_[w] = bits;
        }
    }
}

// Whether the entry in slot is the file's: its first two numbers only,
// little-endian, as the format has them.
bool SearchIndex::holds(std::size_t slot, std::uint64_t device, std::uint64_t inode) const {
    const auto* at = reinterpret_cast<const unsigned char*>(fieldsOf(slots_[slot] - 1));
    std::uint64_t numbers[2] = {};
    for (unsigned n = 0; n < 2; ++n) {
        for (unsigned i = 0; i < 8; ++i)
            numbers[n] |= static_cast<std::uint64_t>(at[n * 8 + i]) << (8 * i);
    }
    return numbers[0] == device && numbers[1] == inode;
}

std::optional<std::size_t> SearchIndex::find(std::uint64_t device, std::uint64_t inode) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = KeyHash{}(Key{device, inode}) & mask; slots_[slot] != 0;
         slot = (slot + 1) & mask) {
        if (holds(slot, device, inode)) return slot;
    }
    return std::nullopt;
}

bool SearchIndex::mayProveAbsent(std::uint64_t device, std::uint64_t inode) const {
    return skippableSlot(device, inode).has_value();
}

std::optional<std::size_t> SearchIndex::skippableSlot(std::uint64_t device,
                                                      std::uint64_t inode) const {
    const std::optional<std::size_t> slot = find(device, inode);
    if (!slot || buildOnly_ || markedAbsent(slots_[*slot] - 1)) return slot;
    return std::nullopt;
}

SearchIndex::Verdict SearchIndex::checkAt(std::size_t slot, const FileStamp& stamp,
                                          std::uint64_t& skips) {
    const IndexEntry entry = entryIn(slot);
    if (!(entry.stamp == stamp)) {
        // Another file than the one listed (a file mounted over it): asked afresh.
        if (!(entry.stamp.identity == stamp.identity)) return check(stamp);
        return Verdict::Unknown;
    }
    used_[slot].store(true, std::memory_order_relaxed);
    ++skips;
    return Verdict::Skip;
}

SearchIndex::Verdict SearchIndex::check(const FileStamp& stamp) {
    const std::optional<std::size_t> slot = find(stamp.identity.device, stamp.identity.inode);
    if (!slot) return Verdict::Unknown;
    const IndexEntry entry = entryIn(*slot);
    if (!(entry.stamp == stamp)) return Verdict::Unknown;
    used_[*slot].store(true, std::memory_order_relaxed);
    if (!buildOnly_ && !markedAbsent(slots_[*slot] - 1)) return Verdict::Known;
    skipped_.fetch_add(1, std::memory_order_relaxed);
    return Verdict::Skip;
}

bool SearchIndex::knows(const FileStamp& stamp) {
    const std::optional<std::size_t> slot = find(stamp.identity.device, stamp.identity.inode);
    if (!slot || !(entryIn(*slot).stamp == stamp)) return false;
    used_[*slot].store(true, std::memory_order_relaxed);
    return true;
}

// Absent only if every pattern is.
bool SearchIndex::provesAbsent(std::uint32_t n, const IndexEntry& entry) const {
    if (!gramsUsable_) return false;
    const auto* summary =
        reinterpret_cast<const unsigned char*>(bytesOf(n).data() + entry.summaryAt);
    return std::all_of(grams_.begin(), grams_.end(), [&](const PatternGrams& grams) {
        return grams.absentFrom(summary, entry.bitsLog2);
    });
}

bool SearchIndex::trusted(const FileStamp& stamp, std::int64_t unseenWindowNs) const {
    const std::int64_t window = std::max(kMarginNs, unseenWindowNs);
    if (window == kUnboundedWindow) return false;
    const std::int64_t latest = std::max(stamp.changedNs, stamp.modifiedNs);
    return latest < startNs_ && startNs_ - latest > window;
}

// A set of files by device and inode, for saving: open addressing in one
// array, no allocation per file, at most three quarters full (the array is
// fresh memory, slow to come by: half full, it cost a save from nothing more
// than its lookups).
class SearchIndex::IdentitySet {
  public:
    explicit IdentitySet(std::size_t most) {
        std::size_t size = 16;
        while (3 * size < 4 * most) size *= 2;
        keys_.resize(size);
        taken_.assign(size, 0);
    }
    // Whether the file was not in the set yet.
    bool insert(std::uint64_t device, std::uint64_t inode) {
        if (4 * (count_ + 1) > 3 * keys_.size()) grow();
        const Key key{device, inode};
        const std::size_t mask = keys_.size() - 1;
        std::size_t slot = KeyHash{}(key)&mask;
        for (; taken_[slot] != 0; slot = (slot + 1) & mask) {
            if (keys_[slot] == key) return false;
        }
        keys_[slot] = key;
        taken_[slot] = 1;
        ++count_;
        return true;
    }

  private:
    void grow() {
        std::vector<Key> keys = std::move(keys_);
        std::vector<unsigned char> taken = std::move(taken_);
        keys_.assign(keys.size() * 2, Key{});
        taken_.assign(keys.size() * 2, 0);
        count_ = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (taken[i] != 0) insert(keys[i].device, keys[i].inode);
        }
    }

    std::vector<Key> keys_;
    std::vector<unsigned char> taken_;
    std::size_t count_ = 0;
};

namespace {
// A batch's blocks: a summary is at most kMaxSummary bytes, and each block
// has room for one more at least.
constexpr std::size_t kMaxSummary = std::size_t{1} << (grams::kMaxBitsLog2 - 3);
constexpr std::size_t kBlock = std::size_t{1} << 20;

// Hands pieces of bytes on, each run of them that lie one after another in
// memory at once.
class Runs {
  public:
    explicit Runs(IndexWriter& writer) : writer_(writer) {}
    Runs(const Runs&) = delete;
    Runs& operator=(const Runs&) = delete;
    ~Runs() { flush(); }
    void add(const char* at, std::size_t size) {
        if (at != start_ + size_) {
            flush();
            start_ = at;
        }
        size_ += size;
    }
    void flush() {
        if (size_ != 0) writer_.summary(std::string_view(start_, size_));
        size_ = 0;
    }

  private:
    IndexWriter& writer_;
    const char* start_ = nullptr;
    std::size_t size_ = 0;
};
}  // namespace

std::string& SearchIndex::Batch::room() {
    if (blocks.empty() || blocks.back()->capacity() - blocks.back()->size() < kMaxSummary) {
        blocks.push_back(std::make_unique<std::string>());
        blocks.back()->reserve(kBlock);
    }
    return *blocks.back();
}

SearchIndex::Batch& SearchIndex::batch() {
    std::lock_guard lock(mutex_);
    batches_.push_back(std::make_unique<Batch>());
    return *batches_.back();
}

void SearchIndex::record(Batch& batch, const FileStamp& before, const FileStamp& after,
                         std::int64_t unseenWindowNs, SummaryBuilder& summary) {
    // Changed while read, not read to its end, or written too lately to tell
    // a later write: not recorded, read again next time.
    if (!(before == after) || !after.regular || summary.seen() != after.size ||
        !trusted(after, unseenWindowNs))
        return;
    std::string& block = batch.room();
    const std::size_t at = block.size();
    unsigned log2 = 0;
    if (!summary.finish(block, log2)) return;
    // What a recorded file costs in all, its summary and its bookkeeping.
    const std::uint64_t cost = (block.size() - at) + sizeof(Recorded);
    if (summaryBytes_.fetch_add(cost, std::memory_order_relaxed) + cost > kMaxSummaryBytes) {
        summaryBytes_.fetch_sub(cost, std::memory_order_relaxed);
        block.resize(at);
        return;
    }
    batch.recorded.push_back({after, log2, block.data() + at});
}

std::error_code SearchIndex::save() {
    std::lock_guard lock(mutex_);
    lastSave_ = Saved::nothing;
    if (foreign_) return {};
    std::size_t kept = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (used_[i].load(std::memory_order_relaxed)) ++kept;
    }
    // Each file once, however many links lead to it.
    std::size_t recorded = 0;
    for (const std::unique_ptr<Batch>& batch : batches_) recorded += batch->recorded.size();
    IdentitySet written(recorded + (keepNotMet_ ? entryCount_ : kept));
    std::vector<const Recorded*> fresh;
    fresh.reserve(recorded);
    for (const std::unique_ptr<Batch>& batch : batches_) {
        for (const Recorded& r : batch->recorded) {
            if (written.insert(r.stamp.identity.device, r.stamp.identity.inode))
                fresh.push_back(&r);
        }
    }
    // Entries no run meets any more cost only room; past a quarter of them
    // they are dropped.
    const bool stale = !keepNotMet_ && entryCount_ - kept > entryCount_ / 4;
    if (fresh.empty() && !stale && entryCount_ != 0 && journal_ != JournalState::unusable)
        return {};
    if (!bytes_.empty() && !stale && !fresh.empty()) {
        bool tooLarge = false;
        const std::error_code error = appendJournal(fresh, tooLarge);
        if (!tooLarge) {
            if (!error) lastSave_ = Saved::journal;
            return error;
        }
    }
    const std::error_code error = saveWhole(fresh, written);
    if (!error) lastSave_ = Saved::whole;
    return error;
}

// One record of the fresh entries, appended to the journal in one write; or,
// where there is no journal of this index to add to, a new journal of that
// one record, renamed into place as the index is. tooLarge when the journal
// would outgrow its share: then the index is written whole instead.
std::error_code SearchIndex::appendJournal(const std::vector<const Recorded*>& fresh,
                                           bool& tooLarge) {
    std::string record(8, '\0');
    IndexWriter writer(record, IndexHeader{root_, startNs_}, fresh.size());
    for (const Recorded* r : fresh) writer.entry(r->stamp, r->bitsLog2);
    {
        Runs runs(writer);
        for (const Recorded* r : fresh) runs.add(r->summary, std::size_t{1} << (r->bitsLog2 - 3));
    }
    (void)writer.finish();
    const std::uint64_t size = record.size() - 8;
    for (unsigned i = 0; i < 8; ++i) record[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    const bool adding = journal_ == JournalState::usable;
    const std::uint64_t journal = (adding ? journalEnd_ : kJournalHeader) + record.size();
    tooLarge = journal > bytes_.size() / kJournalShare;
    if (tooLarge) return {};
    const std::string path = journalPath();
    if (!adding && !journalReplaceable()) {
        tooLarge = true;  // the name is taken by another file: the index whole
        return {};
    }
    if (adding) {
        const std::error_code error = appendToPrivateFile(path, record);
        // Gone meanwhile (another run wrote the index whole): a new one.
        if (error != std::errc::no_such_file_or_directory) return error;
    }
    std::FILE* out = nullptr;
    Temporary temporary;
    if (const std::error_code created = temporary.create(path_, this, out)) return created;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(out, &std::fclose);
    const std::string header = journalHeader(bytes_);
    std::error_code error;
    if (std::fwrite(header.data(), 1, header.size(), out) != header.size() ||
        std::fwrite(record.data(), 1, record.size(), out) != record.size() || std::fflush(out) != 0)
        error = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
    return temporary.replace(closer.release(), error, path);
}

std::error_code SearchIndex::saveWhole(const std::vector<const Recorded*>& fresh,
                                       IdentitySet& written) {
    // In the order of the index read, as its slots hold them in no order.
    std::vector<std::uint32_t> carried;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i] == 0 || (!keepNotMet_ && !used_[i].load(std::memory_order_relaxed))) continue;
        const FileIdentity id = entryIn(i).stamp.identity;
        if (written.insert(id.device, id.inode)) carried.push_back(slots_[i] - 1);
    }
    std::sort(carried.begin(), carried.end());
    // A name of this run's own beside the index, renamed over it once whole:
    // a reader sees the old index or the new, and of two runs at once the
    // last to finish wins.
    // It is removed on any failure; one left by a writer killed meanwhile,
    // by the next run that opens the index.
    std::FILE* out = nullptr;
    Temporary temporary;
    if (const std::error_code created = temporary.create(path_, this, out)) return created;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(out, &std::fclose);
    IndexWriter writer(out, IndexHeader{root_, startNs_}, fresh.size() + carried.size());
    for (const Recorded* r : fresh) writer.entry(r->stamp, r->bitsLog2);
    for (const std::uint32_t n : carried) {
        const IndexEntry entry = entryNumbered(n);
        writer.entry(entry.stamp, entry.bitsLog2);
    }
    // Summaries that lie one after another, as a worker's and the index
    // read's mostly do, are written at once.
    {
        Runs runs(writer);
        for (const Recorded* r : fresh) runs.add(r->summary, std::size_t{1} << (r->bitsLog2 - 3));
        for (const std::uint32_t n : carried) {
            const IndexEntry entry = entryNumbered(n);
            runs.add(bytesOf(n).data() + entry.summaryAt, std::size_t{1} << (entry.bitsLog2 - 3));
        }
    }
    std::error_code error = temporary.replace(closer.release(), writer.finish(), path_);
    // The journal belongs to the index replaced: it goes too (left behind,
    // it names that index, and no load takes it).
    if (!error && journalReplaceable()) (void)removeFile(journalPath());
    return error;
}

}  // namespace trawler
