#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "search/index/gram_summary.h"
#include "search/index/index_file.h"
#include "search/match/pattern_set.h"
#include "search/system/mapped_file.h"
#include "search/system/platform.h"

namespace trawler {

// One run's index: what the index file said of each file when the run began,
// and what the run learns of the files it reads, written back at its end. A
// file is skipped only if its stamp is exactly as recorded and its summary
// proves the pattern absent; anything else is read. Entries are recorded only
// for files read whole whose times lie safely before the run's start (see
// trusted), so a write within the same tick of the clock as the reading, or
// one through a shared mapping that changes no time, is never missed. The
// index file is its owner's alone: created readable by its owner only, and
// one of another user's is neither used nor replaced. Safe to ask and record
// from every worker at once.
//
// A run that learnt of few files appends them to a journal beside the index
// (its name and ".journal") instead of rewriting it: a record per run, each
// one whole index of those files with its own checksum, after a header that
// names the index it belongs to by its size and checksum. Loading takes the
// index and then each whole record, later ones over earlier; a torn or
// damaged record ends the journal there (what it held is read again). Once
// the journal would grow past kJournalShare of the index, or the index has
// many entries no run meets any more, the index is written whole again and
// the journal removed.
class SearchIndex {
  public:
    // Written within this long before a run's start, a file is not trusted:
    // change times may lag the clock by a tick, on some file systems 2 s.
    // (Writes through a shared mapping may need longer: see trusted.)
    static constexpr std::int64_t kMarginNs = std::int64_t{2} * 1000000000;
    // What the files recorded in one run may take in memory, summaries and
    // bookkeeping; past it files go unrecorded (and are read next time).
    static constexpr std::uint64_t kMaxSummaryBytes = std::uint64_t{256} << 20;
    // The journal may grow to 1 / kJournalShare of the index.
    static constexpr std::uint64_t kJournalShare = 8;

    explicit SearchIndex(std::string path) : path_(std::move(path)) {}
    SearchIndex(const SearchIndex&) = delete;
    SearchIndex& operator=(const SearchIndex&) = delete;

    // Reads the index file for the canonical root. Empty when it was read, or
    // there is none yet; else why it is not used (the run then reads every
    // file, and writes a new index unless the file is another user's). What
    // earlier writers of it that were killed left beside it is removed.
    std::string load(const std::string& canonicalRoot);
    // The same for bytes already read.
    std::string adopt(std::string bytes, const std::string& canonicalRoot);
    // Before the search, before load or after it: its pattern, and whether
    // the run only builds (then every file known and unchanged is skipped,
    // whatever it holds).
    void begin(const PatternSet& patterns, bool buildOnly);
    // For a run whose walk rules leave part of the tree out: the entries it
    // does not meet are kept at the save, not dropped as gone.
    void keepEntriesNotMet() { keepNotMet_ = true; }

    // Whether a lookup before opening may skip anything at all.
    bool canSkip() const { return entryCount_ != 0 && (buildOnly_ || gramsUsable_); }

    // Whether the file with this inode on this device, as recorded, could be
    // skipped: worth a status query to tell whether it is unchanged.
    bool mayProveAbsent(std::uint64_t device, std::uint64_t inode) const;
    // Hints for a lookup of this file soon: its slot fetched from memory,
    // then (once that is there) its entry. Nothing depends on either.
    void prefetchSlot(std::uint64_t device, std::uint64_t inode) const {
        if (!slots_.empty())
            __builtin_prefetch(&slots_[KeyHash{}(Key{device, inode}) & (slots_.size() - 1)]);
    }
    void prefetchEntry(std::uint64_t device, std::uint64_t inode) const {
        if (slots_.empty()) return;
        const std::uint32_t slot = slots_[KeyHash{}(Key{device, inode}) & (slots_.size() - 1)];
        if (slot != 0) __builtin_prefetch(fieldsOf(slot - 1));
    }
    // The same, and where it could: its slot, for checkAt.
    std::optional<std::size_t> skippableSlot(std::uint64_t device, std::uint64_t inode) const;

    enum class Verdict { Unknown, Known, Skip };
    // Unknown: not recorded as it is now; Known: recorded unchanged, but the
    // pattern may be in it; Skip: recorded unchanged and proven not to hold it.
    Verdict check(const FileStamp& stamp);
    // check, for a file that skippableSlot found at slot by its listing: a
    // skip is counted in skips (the caller's own, see addSkipped) instead.
    Verdict checkAt(std::size_t slot, const FileStamp& stamp, std::uint64_t& skips);
    void addSkipped(std::uint64_t skips) { skipped_.fetch_add(skips, std::memory_order_relaxed); }
    // Whether the file is recorded as it is now (then kept at saving), without
    // asking its summary anything: for a file read anyway.
    bool knows(const FileStamp& stamp);

    // What one worker records, its own, so that recording takes no lock:
    // made by batch(), kept by the index until it is saved.
    class Batch;
    // A new batch, for one worker. Safe from every worker at once.
    Batch& batch();

    // A file read whole, into the worker's batch: before and after are its
    // stamps at opening and after the reading, summary what saw the bytes,
    // and unseenWindowNs what InputFile::settleMappedWrites said before the
    // reading.
    void record(Batch& batch, const FileStamp& before, const FileStamp& after,
                std::int64_t unseenWindowNs, SummaryBuilder& summary);

    // Whether save may write the file: not when it is another user's.
    bool replaceable() const { return !foreign_; }

    // Writes the index beside its file and renames it into place, if the run
    // changed anything. After a completed run only.
    std::error_code save();
    const std::string& path() const { return path_; }
    // The journal's name: the index's, and ".journal".
    std::string journalPath() const { return journalPathOf(path_); }
    static std::string journalPathOf(const std::string& index) { return index + ".journal"; }
    // How the last save wrote: not at all, a record appended to the journal,
    // or the index whole.
    enum class Saved { nothing, journal, whole };
    Saved lastSave() const { return lastSave_; }
    // Files skipped so far.
    std::uint64_t skipped() const { return skipped_.load(std::memory_order_relaxed); }

  private:
    struct Key {
        std::uint64_t device;
        std::uint64_t inode;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const {
            return static_cast<std::size_t>(key.inode * 0x9E3779B97F4A7C15ull ^ key.device);
        }
    };
    struct Recorded {
        FileStamp stamp;
        unsigned bitsLog2;
        const char* summary;  // 2^bitsLog2 / 8 bytes, in its batch's blocks
    };

    std::string path_;
    std::string root_;
    // The index's bytes, which the entries lie in: the file mapped, or
    // bytes adopted.
    MappedFile mapped_;
    std::string adopted_;
    std::string_view bytes_;
    // Reads the entries from bytes_; with a verification (of bytes_, begun),
    // the journal and the table too while the checksum is worked out.
    std::string adoptBytes(const std::string& canonicalRoot, IndexVerification* verification);
    // The entries are read where they lie in bytes_ rather than copied out
    // (fresh memory is slow to come by): entry n's numbers at tableAt_ + n *
    // kIndexEntryFixed, its summary at summaryAt_[n]. The journal's entries
    // follow them in numbering, in journalBytes_ at journaled_[n - base].
    std::size_t tableAt_ = 0;
    std::vector<std::uint32_t> summaryAt_;
    struct Journaled {
        std::size_t fieldsAt;
        std::size_t summaryAt;
    };
    // Read rather than mapped: an appender that fails cuts the file back,
    // which a mapping past the new end would not survive.
    std::string journalRead_;
    std::string_view journalBytes_;
    std::vector<Journaled> journaled_;
    // What the journal was at loading: none, whole records of this index
    // (journalEnd_ bytes of them), or something no record may be added to.
    enum class JournalState { none, usable, unusable };
    JournalState journal_ = JournalState::none;
    std::size_t journalEnd_ = 0;
    Saved lastSave_ = Saved::nothing;
    void loadJournal();
    // Whether the name beside the index may be replaced or removed: nothing
    // is there, or a journal of this user's (of any index). Anything else
    // there is someone's file, and left as it is.
    bool journalReplaceable() const;
    void buildSlots();
    // The first count entries of the index, in a table with room for
    // room entries; then the journal's over them.
    void buildBaseSlots(std::size_t count, std::size_t room);
    void addJournalSlots();
    std::uint32_t baseCount() const { return static_cast<std::uint32_t>(summaryAt_.size()); }
    const char* fieldsOf(std::uint32_t n) const {
        return n < baseCount() ? bytes_.data() + tableAt_ + std::size_t{n} * kIndexEntryFixed
                               : journalBytes_.data() + journaled_[n - baseCount()].fieldsAt;
    }
    std::string_view bytesOf(std::uint32_t n) const {
        return n < baseCount() ? bytes_ : journalBytes_;
    }
    // The index whole, from the entries met in this run and fresh.
    // written: the files of fresh, to which saveWhole adds the ones it carries.
    class IdentitySet;
    std::error_code saveWhole(const std::vector<const Recorded*>& fresh, IdentitySet& written);
    std::error_code appendJournal(const std::vector<const Recorded*>& fresh, bool& tooLarge);
    // Open addressing over the entries by device and inode: entry number + 1,
    // 0 for none; a power of two, at least twice the entries.
    std::vector<std::uint32_t> slots_;
    std::size_t entryCount_ = 0;  // in slots_ (a file the index lists twice, twice)
    // The slot of the entry of this device and inode, or none.
    std::optional<std::size_t> find(std::uint64_t device, std::uint64_t inode) const;
    IndexEntry entryNumbered(std::uint32_t n) const {
        if (n < baseCount())
            return indexEntryAt(bytes_, tableAt_ + std::size_t{n} * kIndexEntryFixed,
                                summaryAt_[n]);
        const Journaled& j = journaled_[n - baseCount()];
        return indexEntryAt(journalBytes_, j.fieldsAt, j.summaryAt);
    }
    IndexEntry entryIn(std::size_t slot) const { return entryNumbered(slots_[slot] - 1); }
    bool holds(std::size_t slot, std::uint64_t device, std::uint64_t inode) const;
    std::unique_ptr<std::atomic<bool>[]> used_;  // slots met unchanged in this run
    // Each pattern's trigrams; usable only if every pattern has some, and
    // matches only itself (a summary knows the bytes, not their cases).
    std::vector<PatternGrams> grams_;
    bool gramsUsable_ = false;
    bool provesAbsent(std::uint32_t n, const IndexEntry& entry) const;
    // What provesAbsent says of each entry, a bit by its number, worked out
    // for all of them by begin (none in a run that only builds, and none
    // before begin).
    std::vector<std::uint64_t> provenAbsent_;
    static constexpr std::size_t kWordsPerMarker = 256;  // 16,384 entries a thread at least
    static constexpr std::size_t kWordsPerPiece = 32;
    static constexpr std::size_t kLookAhead = 12;
    void markProvenAbsent();
    // The bits sized to the entries, and whether there is anything to mark:
    // then markPieces, on as many threads as take part, marks them all.
    void startMarking();
    void markPieces();
    enum class Marking { waiting, go, none };
    // Read without the lock; changed and waited for under it. Not
    // std::atomic::wait: libstdc++'s, where the system has no futex (the
    // Windows build), can miss a notify and leave a helper waiting for good.
    std::atomic<Marking> marking_{Marking::none};
    std::mutex markingMutex_;
    std::condition_variable markingChanged_;
    void setMarking(Marking marking);
    void awaitMarking();  // until it is no longer waiting
    std::atomic<std::size_t> markNext_{0};
    bool markedAbsent(std::uint32_t n) const {
        return n / 64 < provenAbsent_.size() && ((provenAbsent_[n / 64] >> (n % 64)) & 1) != 0;
    }
    bool buildOnly_ = false;
    bool keepNotMet_ = false;
    bool foreign_ = false;  // another user's file: never written
    std::int64_t startNs_ = 0;
    // Whether a file with these times, read now, is known as it is for good:
    // its last change lies further back than a tick of the clock and than
    // writes through a mapping may go unseen (unseenWindowNs).
    bool trusted(const FileStamp& stamp, std::int64_t unseenWindowNs) const;
    void removeAbandonedTemporaries() const;
    std::atomic<std::uint64_t> skipped_{0};
    std::atomic<std::uint64_t> summaryBytes_{0};  // of every batch
    std::mutex mutex_;                            // guards batches_
    std::vector<std::unique_ptr<Batch>> batches_;
};

class SearchIndex::Batch {
  public:
    Batch() = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

  private:
    friend class SearchIndex;
    // Room in the last block for a summary of any size, appended there.
    std::string& room();

    std::vector<Recorded> recorded;
    // The summaries, one after another in blocks that are never moved.
    std::vector<std::unique_ptr<std::string>> blocks;
};

}  // namespace trawler
