#include "search/index/index_filter.h"

#include <array>
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <optional>
#include <system_error>

#include "search/index/gram_summary.h"
#include "search/output/message_text.h"
#include "search/system/platform.h"
#include "search/walker.h"

namespace trawler {

namespace {

// One thread's side of the index: its own summary of the file it reads and
// its own batch to record it in, so that a file costs the index no lock.
class IndexWorker final : public FileFilter::Worker {
  public:
    IndexWorker(SearchIndex& index, const ReadAccess& access)
        : index_(index), access_(access), batch_(index.batch()) {}
    // Its skips counted here, not in a word every thread writes.
    ~IndexWorker() override { index_.addSkipped(skips_); }
    IndexWorker(const IndexWorker&) = delete;
    IndexWorker& operator=(const IndexWorker&) = delete;

    // The listing's inode tells, without a query, whether the index could
    // skip the file at all, as it is recorded: most that hold the pattern
    // cannot. One that may be skipped is asked about at its directory's
    // handle, unopened, where this process may read it anyway, so the
    // index tells it nothing it could not read for itself (unless a
    // security module refuses what the permissions allow). Any other is
    // opened first: one it may not read is warned about as without the
    // index. A check of access(2) instead would not be exact: glibc's
    // AT_EACCESS reads only the mode bits where the kernel lacks faccessat2,
    // missing access lists, and a FUSE server may answer it otherwise than
    // the open.
    // The entry the listing found is checked where it lies, not looked up again.
    Answer ask(const ListedFacts& listed) override {
        if (!index_.canSkip()) return Answer::read;
        std::optional<std::size_t> slot;
        if (listed.inode != 0 && !listed.wholePath) {
            slot = index_.skippableSlot(listed.device, listed.inode);
            if (!slot) return Answer::read;
        }
        if (listed.directory == nullptr || listed.wholePath) return Answer::askOpen;
        FileStamp stamp;
        bool readable = false;
        if (listed.directory->entryStamp(listed.name, access_, stamp, readable) || !readable) {
            return Answer::askOpen;
        }
        if (!stamp.regular) return Answer::read;
        const SearchIndex::Verdict verdict =
            slot ? index_.checkAt(*slot, stamp, skips_) : index_.check(stamp);
        return verdict == SearchIndex::Verdict::Skip ? Answer::skip : Answer::read;
    }

    // Each file's slot fetched some files ahead, its entry half as far.
    void upcoming(std::uint64_t device, std::uint64_t inode) override {
        if (!index_.canSkip()) return;
        index_.prefetchSlot(device, inode);
        Upcoming& nearer = upcoming_[next_];
        if (nearer.inode != 0) index_.prefetchEntry(nearer.device, nearer.inode);
        nearer = {device, inode};
        next_ = (next_ + 1) % upcoming_.size();
    }

    // An open and a status query instead of reading the file. Any doubt reads it.
    bool skipOpened(const InputFile& file) override {
        FileStamp stamp;
        return !file.lookupStamp(stamp) && stamp.regular &&
               index_.check(stamp) == SearchIndex::Verdict::Skip;
    }

    // A file the index does not know as it is now is summarised from this
    // very reading, and recorded if read whole and unchanged meanwhile; only
    // on the local file systems known to keep stable inodes and change times
    // that no one can set back (those whose short reads end a file).
    ReadObserver* reading(const InputFile& file, bool shortReadEndsFile) override {
        recording_ = shortReadEndsFile && !file.stamp(before_) && !index_.knows(before_);
        if (!recording_) return nullptr;
        // Before the reading: writes through a mapping after it change the times.
        unseenWindow_ = file.settleMappedWrites(before_.identity.device, fileSystem_);
        summary_.start(true, before_.size);
        return &summary_;
    }

    void read(const InputFile& file, const ScanResult& result) override {
        if (!recording_) return;
        recording_ = false;
        if (!result.reachedEnd || result.error) return;
        FileStamp after;
        if (!file.stamp(after)) index_.record(batch_, before_, after, unseenWindow_, summary_);
    }

  private:
    SearchIndex& index_;
    const ReadAccess& access_;
    SearchIndex::Batch& batch_;  // what this worker records
    SummaryBuilder summary_;
    FileStamp before_;
    std::int64_t unseenWindow_ = kUnboundedWindow;
    InputFile::FileSystemMemo fileSystem_;  // of the last file recorded
    bool recording_ = false;
    std::uint64_t skips_ = 0;
    struct Upcoming {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };
    std::array<Upcoming, 4> upcoming_{};  // the last hinted, the oldest at next_
    std::size_t next_ = 0;
};

}  // namespace

std::unique_ptr<IndexFilter> IndexFilter::open(const std::string& path, const std::string& root,
                                               const PatternSet& patterns, bool buildOnly,
                                               Diagnostics& diagnostics) {
    if (!stampsSupported()) {
        diagnostics.warn(shownArgument(path), "no index on this system; every file is read");
        return nullptr;
    }
    const WalkRoot resolved = resolveRoot(boost::filesystem::path(root));
    if (!resolved.ok) return nullptr;  // the search says why
    std::unique_ptr<IndexFilter> filter(new IndexFilter(path, diagnostics));
    filter->access_ = readAccess();
    SearchIndex& index = filter->index_;
    // The patterns first: the entries are tested against them as they load.
    index.begin(patterns, buildOnly);
    const std::string why = index.load(resolved.canonical);
    if (!why.empty()) {
        diagnostics.warn(shownArgument(path),
                         why + (index.replaceable() ? "; every file is read, and it is replaced"
                                                    : "; every file is read"));
    }
    return filter;
}

std::unique_ptr<FileFilter::Worker> IndexFilter::worker() {
    return std::make_unique<IndexWorker>(index_, access_);
}

void IndexFilter::finish() {
    if (const std::error_code error = index_.save()) {
        diagnostics_.warn(shownArgument(index_.path()), "not written: " + error.message());
    }
}

}  // namespace trawler
