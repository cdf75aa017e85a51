#include "search/engine/worker_scanner.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace trawler {

WorkerScanner::WorkerScanner(const Shared& shared, const Matcher& matcher, std::size_t chunkSize,
                             SearchProgress::Slot* progress, const ListingPlace* listed)
    : shared_(shared), scanner_(matcher, chunkSize), listed_(listed), progress_(progress) {
    if (shared_.filter != nullptr) filter_ = shared_.filter->worker();
}

void WorkerScanner::scanFiles(const Scheduler::Task& task) {
    releaseHeld();
    const Segment& segment = *task.segment;
    // Told at the end, however the task ends.
    struct Quiet {
        WorkerScanner& scanner;
        explicit Quiet(WorkerScanner& s) : scanner(s) { scanner.quiet_ = true; }
        ~Quiet() {
            scanner.tellSettled();
            scanner.quiet_ = false;
        }
        Quiet(const Quiet&) = delete;
        Quiet& operator=(const Quiet&) = delete;
    } quiet(*this);
    const std::uint32_t end = task.first + task.count;
    for (std::uint32_t i = task.first; i < end; ++i) {
        if (filter_ && i + kFilterAhead < end)
            filter_->upcoming(task.dir->identity.device,
                              segment.entries[segment.scans[i + kFilterAhead]].inode);
        const ListedFile listed{task.dir, &segment, &segment.entries[segment.scans[i]]};
        InputFile file;
        std::error_code error;
        const FileFilter::Worker::Answer answer = askFilter(listed);
        if (answer == FileFilter::Worker::Answer::skip) {
            publish(*listed.entry, EntryState::NoMatch);
            continue;
        }
        if (answer == FileFilter::Worker::Answer::askOpen) {
            error = open(listed, file, false);
            if (!error && filter_->skipOpened(file)) {
                publish(*listed.entry, EntryState::NoMatch);
                continue;
            }
        } else {
            error = shared_.hooks.opensWait ? std::make_error_code(std::errc::operation_would_block)
                                            : open(listed, file, true);
        }
        if (error && error == std::errc::operation_would_block) {
            waiting_.push_back(listed);
        } else {
            scan(listed, file, error);
        }
    }
    if (waiting_.empty()) return;
    tellSettled();
    if (!shared_.reads.hand(waiting_)) readWaiting(waiting_);
}

// Files whose opening would wait on the disk, as after a reboot. Read one by
// one, each would wait for its own request. Instead they are opened in inode
// order, which on most file systems follows their place on the disk, and
// asked for before any is read: their reads are in flight together, more
// than there are workers, and neighbouring ones merge into larger requests.
void WorkerScanner::readWaiting(std::vector<ListedFile>& files) {
    releaseHeld();
    std::sort(files.begin(), files.end(), [](const ListedFile& a, const ListedFile& b) {
        return a.entry->inode != b.entry->inode ? a.entry->inode < b.entry->inode
                                                : a.entry < b.entry;
    });
    for (const ListedFile& listed : files) {
        if (prefetched_.size() >= shared_.descriptors.prefetch) scanPrefetched();
        InputFile file;
        if (const std::error_code error = open(listed, file, false)) {
            finish(listed, EntryState::NoMatch, error);
            continue;
        }
        file.prefetch(scanner_.chunkSize());
        prefetched_.push_back({listed, std::move(file)});
    }
    files.clear();
    scanPrefetched();
}

void WorkerScanner::scanPrefetched() {
    for (Prefetched& opened : prefetched_) scan(opened.listed, opened.file, {});
    prefetched_.clear();
}

void WorkerScanner::finish(const ListedFile& listed, EntryState state,
                           const std::error_code& error) {
    if (error) {
        listed.entry->warning =
            std::make_unique<Warning>(Warning{shared_.tree.filePath(listed), error.message()});
    }
    publish(*listed.entry, state);
}

void WorkerScanner::publish(Entry& entry, EntryState state) {
    if (!quiet_) return shared_.scheduler.settle(entry, state);
    Scheduler::settleQuietly(entry, state);
    // A task's entries are of one segment, so one array: ordered by address.
    if (quietFirst_ == nullptr || std::less<>{}(&entry, quietFirst_)) quietFirst_ = &entry;
    if (quietLast_ == nullptr || std::less<>{}(quietLast_, &entry)) quietLast_ = &entry;
}

void WorkerScanner::tellSettled() {
    if (quietFirst_ == nullptr) return;
    shared_.scheduler.settled(quietFirst_, quietLast_);
    quietFirst_ = quietLast_ = nullptr;
}

std::error_code WorkerScanner::open(const ListedFile& listed, InputFile& file, bool cachedOnly) {
    const std::error_code error = openEntry(listed, file, cachedOnly);
    if (!isDescriptorShortage(error)) return error;
    // Never a warning: the file would be taken for one without a match. What
    // is open ahead is read, the directory let go, and the file opened by path.
    scanPrefetched();
    dir_.close();
    releaseHeld();
    const std::string path = shared_.tree.filePath(listed);
    const std::error_code again = file.open(path, InputFile::Mode::NonBlocking);
    if (isDescriptorShortage(again)) throw std::system_error(again, path);
    return again;
}

// Opens the file by its name in the worker's directory handle, kept from one
// file to the next: files are handed out in listing order, so most come from
// the directory of the one before. If cachedOnly, operation_would_block tells
// that opening would wait on the disk.
std::error_code WorkerScanner::openEntry(const ListedFile& listed, InputFile& file,
                                         bool cachedOnly) {
    const char* name = entryName(*listed.segment, *listed.entry);
    if (listed.entry->wholePath) return file.open(name, InputFile::Mode::NonBlocking);
    const DirectoryHandle* dir = reachDirectory(listed);
    if (dir == nullptr) {
        return file.open(shared_.tree.filePath(listed), InputFile::Mode::NonBlocking);
    }
    if (cachedOnly && cachedOpens_) {
        return file.openInIfCached(*dir, name, InputFile::Mode::NonBlocking, cachedOpens_);
    }
    return file.openIn(*dir, name, InputFile::Mode::NonBlocking);
}

const DirectoryHandle* WorkerScanner::reachDirectory(const ListedFile& listed) {
    // With few descriptors, no directory is held: a file is opened by path.
    if (!shared_.descriptors.keepDirectory) return nullptr;
    const std::uint64_t serial = listed.dir->serial;
    if (dir_.isOpen() && dirSerial_ == serial) return &dir_;
    // The directory this thread listed last, still open: often the one whose
    // files come next.
    const bool listedOpen = listed_ != nullptr && listed_->handle.isOpen();
    if (listedOpen && listed_->serial == serial) return &listed_->handle;
    // Below the directory held, by the names in between, where it is
    // there: files come in walk order, so mostly from a directory below.
    std::error_code error;
    if (dir_.isOpen() && ListedTree::namesBelow(*listed.dir, dirSerial_, dirPath_)) {
        error = dir_.openIn(dir_, dirPath_);
    } else if (listedOpen && ListedTree::namesBelow(*listed.dir, listed_->serial, dirPath_)) {
        error = dir_.openIn(listed_->handle, dirPath_);
    } else {
        shared_.tree.directoryPath(*listed.dir, ListedTree::Route::Canonical, dirPath_);
        error = dir_.open(dirPath_);
    }
    if (error) {
        dir_.close();
        return nullptr;
    }
    dirSerial_ = serial;
    return &dir_;
}

// The filter is shown the directory handle that opening the file takes
// anyway, so it may ask about the file there instead of opening it.
FileFilter::Worker::Answer WorkerScanner::askFilter(const ListedFile& listed) {
    if (!filter_) return FileFilter::Worker::Answer::read;
    const Entry& entry = *listed.entry;
    const DirectoryHandle* directory = entry.wholePath ? nullptr : reachDirectory(listed);
    return filter_->ask({entryName(*listed.segment, entry), entry.wholePath,
                         listed.dir->identity.device, entry.inode, directory});
}

void WorkerScanner::scan(const ListedFile& listed, InputFile& file,
                         const std::error_code& openError) {
    if (openError) return finish(listed, EntryState::NoMatch, openError);
    // The filter sees the bytes of the files it could not leave out.
    ReadObserver* observer =
        filter_ ? filter_->reading(file, listed.entry->shortReadEndsFile) : nullptr;
    scanner_.observe(observer);
    ScanResult result;
    if (!scanOpened(file, listed, result)) return;
    if (observer != nullptr) filter_->read(file, result);
    if (progress_ != nullptr) progress_->add(1, result.bytes);
    finish(listed, result.found ? EntryState::Match : EntryState::NoMatch, result.error);
}

// Most files fit in one chunk: one read that comes back short answers them
// without a status query, where a short read means the end of a file. Only a
// file that fills the chunk, or one on a file system that gives data in
// pieces, is asked what it is and how large, to confirm it is still a regular
// file and to split it. False when the entry was handed on: split among
// workers, or left to the writer.
bool WorkerScanner::scanOpened(InputFile& file, const ListedFile& listed, ScanResult& result) {
    Entry& entry = *listed.entry;
    // Before anything is read: a small file would be answered by its first read.
    if (entry.mayBeResults && isOwnResults(file)) {
        publish(entry, EntryState::WriterScans);
        return false;
    }
    const std::size_t carry = scanner_.patternSize() - 1;
    const std::uint64_t first = scanner_.chunkSize() - carry;  // matches starting before it
    const ScanResult head = scanner_.scan(file, 0, first, 0, entry.shortReadEndsFile);
    if (head.found && !head.reachedEnd && !head.error && scanner_.observer() != nullptr &&
        scanner_.observer()->wantsWholeFile()) {
        // Matched: read on only so that the filter sees the whole file.
        tellSettled();
        const ScanResult rest =
            scanner_.scan(file, first, ChunkScanner::kToEnd, 0, entry.shortReadEndsFile);
        result = head;
        result.reachedEnd = rest.reachedEnd && !rest.error;
        result.bytes += rest.bytes;
        return true;
    }
    if (head.found || head.reachedEnd || head.error) {
        result = head;
        return true;
    }
    // The rest of a large file may take long: the writer is not kept waiting
    // for the files before it.
    tellSettled();
    bool regular = false;
    std::uint64_t size = 0;
    FileIdentity identity;
    if (std::error_code error = file.describe(regular, size, identity)) {
        result = {false, false, error, head.bytes};
        return true;
    }
    if (shared_.results.is(identity)) {
        publish(entry, EntryState::WriterScans);
        return false;
    }
    if (!regular) {
        result = {};
        return true;
    }
    if (shared_.workers > 1 && shared_.descriptors.split && size >= shared_.splitThreshold &&
        split(listed, file, size)) {
        return false;
    }
    result = scanner_.scan(file, first, ChunkScanner::kToEnd, size, entry.shortReadEndsFile);
    result.bytes += head.bytes;
    return true;
}

bool WorkerScanner::isOwnResults(const InputFile& file) const {
    bool regular = false;
    std::uint64_t size = 0;
    FileIdentity identity;
    return !file.describe(regular, size, identity) && shared_.results.is(identity);
}

bool WorkerScanner::split(const ListedFile& listed, InputFile& file, std::uint64_t size) {
    // The other parts open the very file opened here; where they cannot (no
    // /proc), it is scanned here whole rather than reached by its path again.
    OpenFileReference source;
    if (file.reference(source)) return false;
    if (InputFile probe; probe.reopen(source)) return false;
    Entry& entry = *listed.entry;
    const std::uint64_t chunk = scanner_.chunkSize();
    const unsigned workers = shared_.workers;
    // Several parts per worker even out parts that end early on a match or
    // are slowed by a busy core; whole chunks keep reads aligned.
    std::uint64_t partSize = std::max<std::uint64_t>(size / (workers * 4ull), 4 * chunk);
    partSize = (partSize + chunk - 1) / chunk * chunk;
    auto split = std::make_unique<SplitScan>();
    split->path = shared_.tree.filePath(listed);
    split->source = source;
    split->size = size;
    split->partSize = partSize;
    split->parts = static_cast<std::uint32_t>((size + partSize - 1) / partSize);
    split->remaining.store(split->parts);
    auto unopened = std::make_shared<std::atomic<std::uint32_t>>(split->parts - 1);
    split->unopened = unopened;
    entry.split = std::move(split);
    std::vector<Scheduler::Task> parts;
    for (std::uint32_t part = 1; part < entry.split->parts; ++part) {
        parts.push_back({Scheduler::Task::Kind::Part, nullptr, nullptr, 0, 0, &entry, part});
    }
    shared_.scheduler.pushParts(parts);
    scanPart(entry, 0, &file);  // the entry may be gone once this returns
    if (unopened->load() != 0) held_.push_back({std::move(unopened), std::move(file)});
    return true;
}

void WorkerScanner::releaseHeld() {
    std::erase_if(held_, [](const Held& held) { return held.unopened->load() == 0; });
}

void WorkerScanner::scanPart(Entry& entry, std::uint32_t part, const InputFile* opened) {
    SplitScan& split = *entry.split;
    scanner_.observe(nullptr);  // parts are never shown to the filter
    InputFile own;
    std::error_code openError;
    if (opened == nullptr) {
        if (!split.found.load(std::memory_order_relaxed)) {
            openError = own.reopen(split.source);
            if (isDescriptorShortage(openError)) {
                dir_.close();
                openError = own.reopen(split.source);
                if (isDescriptorShortage(openError)) {
                    split.unopened->fetch_sub(1);
                    throw std::system_error(openError, split.path);
                }
            }
        }
        // Opened or not, this part no longer needs the holder's descriptor.
        split.unopened->fetch_sub(1);
        opened = &own;
    }
    if (openError) {
        std::lock_guard lock(split.errorMutex);
        if (!split.error) split.error = openError;
    } else if (!split.found.load(std::memory_order_relaxed)) {
        const std::uint64_t begin = part * split.partSize;
        // The last part reads on to the end, which may have moved since.
        const std::uint64_t end =
            part + 1 == split.parts ? ChunkScanner::kToEnd : begin + split.partSize;
        const ScanResult result =
            scanner_.scan(*opened, begin, end, split.size, entry.shortReadEndsFile, &split.found);
        if (progress_ != nullptr) progress_->add(part == 0 ? 1 : 0, result.bytes);
        if (result.found) split.found.store(true);
        if (result.error) {
            std::lock_guard lock(split.errorMutex);
            if (!split.error) split.error = result.error;
        }
    }
    if (split.remaining.fetch_sub(1) != 1) return;
    const bool found = split.found.load();
    if (!found && split.error) {
        entry.warning = std::make_unique<Warning>(Warning{split.path, split.error.message()});
    }
    entry.split.reset();
    publish(entry, found ? EntryState::Match : EntryState::NoMatch);
}

}  // namespace trawler
