#include "search/scan_task.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace {
#ifdef _WIN32
const char* lastSeparator(const std::string& path) {
    const std::size_t at = path.find_last_of("\\/");
    return at == std::string::npos ? nullptr : path.data() + at;
}
#else
const char* lastSeparator(const std::string& path) {
    return static_cast<const char*>(::memrchr(path.data(), '/', path.size()));
}
#endif
}  // namespace

ScanTask::ScanTask(const Shared& shared, const Matcher& matcher, std::size_t chunkSize,
                   SearchProgress::Slot* progress)
    : shared_(shared), scanner_(matcher, chunkSize), progress_(progress) {}

void ScanTask::scanFiles(const Scheduler::Task& task) {
    const Segment& segment = *task.segment;
    for (std::uint32_t i = task.first; i < task.first + task.count; ++i) {
        scan(segment.entries[segment.scans[i]]);
    }
}

void ScanTask::finish(Entry& entry, EntryState state, const std::error_code& error) {
    if (error) entry.warning = std::make_unique<Warning>(Warning{entry.path, error.message()});
    // The last touch of the entry: the writer may free it once it sees this.
    entry.state.store(state);
    shared_.writer.published(&entry);
}

// Opens the entry's file through the worker's directory handle, kept from one
// file to the next: files are handed out in listing order, so most come from
// the directory of the one before.
std::error_code ScanTask::openEntry(const Entry& entry, InputFile& file) {
    const char* slash = lastSeparator(entry.path);
    if (slash == nullptr) return file.open(entry.path, InputFile::Mode::NonBlocking);
    const std::size_t at = static_cast<std::size_t>(slash - entry.path.data());
    const std::string_view parent(entry.path.data(), at == 0 ? 1 : at);
    if (!dir_.isOpen() || dir_.path() != parent) {
        if (dir_.open(std::string(parent))) {
            dir_.close();
            return file.open(entry.path, InputFile::Mode::NonBlocking);
        }
    }
    return file.openIn(dir_, slash + 1, InputFile::Mode::NonBlocking);
}

void ScanTask::scan(Entry& entry) {
    InputFile file;
    if (std::error_code error = openEntry(entry, file)) {
        return finish(entry, EntryState::NoMatch, error);
    }
    ScanResult result;
    if (!scanOpened(file, entry, result)) return;
    if (progress_ != nullptr) progress_->add(1, result.bytes);
    finish(entry, result.found ? EntryState::Match : EntryState::NoMatch, result.error);
}

// Most files fit in one chunk: one read that comes back short answers them
// without a status query, where a short read means the end of a file. Only a
// file that fills the chunk, or one on a file system that gives data in
// pieces, is asked what it is and how large, to confirm it is still a regular
// file and to split it. False when the entry was handed on: split among
// workers, or left to the writer.
bool ScanTask::scanOpened(InputFile& file, Entry& entry, ScanResult& result) {
    const std::size_t carry = scanner_.patternSize() - 1;
    const std::uint64_t first = scanner_.chunkSize() - carry;  // matches starting before it
    const ScanResult head = scanner_.scan(file, 0, first, 0, entry.shortReadEndsFile);
    if (head.found || head.reachedEnd || head.error) {
        result = head;
        return true;
    }
    bool regular = false;
    std::uint64_t size = 0;
    FileIdentity identity;
    if (std::error_code error = file.describe(regular, size, identity)) {
        result = {false, false, error, head.bytes};
        return true;
    }
    if (shared_.results.is(identity)) {
        finish(entry, EntryState::WriterScans);
        return false;
    }
    if (!regular) {
        result = {};
        return true;
    }
    if (shared_.workers > 1 && size >= shared_.splitThreshold) {
        split(entry, std::move(file), size);
        return false;
    }
    result = scanner_.scan(file, first, FileScanner::kToEnd, size, entry.shortReadEndsFile);
    result.bytes += head.bytes;
    return true;
}

void ScanTask::split(Entry& entry, InputFile file, std::uint64_t size) {
    const std::uint64_t chunk = scanner_.chunkSize();
    const unsigned workers = shared_.workers;
    // Several parts per worker even out parts that end early on a match or
    // are slowed by a busy core; whole chunks keep reads aligned.
    std::uint64_t partSize = std::max<std::uint64_t>(size / (workers * 4ull), 4 * chunk);
    partSize = (partSize + chunk - 1) / chunk * chunk;
    auto split = std::make_unique<SplitScan>();
    split->size = size;
    split->partSize = partSize;
    split->parts = static_cast<std::uint32_t>((size + partSize - 1) / partSize);
    split->remaining.store(split->parts);
    entry.split = std::move(split);
    std::vector<Scheduler::Task> parts;
    for (std::uint32_t part = 1; part < entry.split->parts; ++part) {
        parts.push_back({Scheduler::Task::Kind::Part, nullptr, nullptr, 0, 0, &entry, part});
    }
    shared_.scheduler.pushParts(parts);
    scanPart(entry, 0, &file);
}

void ScanTask::scanPart(Entry& entry, std::uint32_t part, const InputFile* opened) {
    SplitScan& split = *entry.split;
    InputFile own;
    std::error_code openError;
    if (opened == nullptr) {
        openError = own.open(entry.path, InputFile::Mode::NonBlocking);
        opened = &own;
    }
    if (openError) {
        std::lock_guard lock(split.errorMutex);
        if (!split.error) split.error = openError;
    } else if (!split.found.load(std::memory_order_relaxed)) {
        const std::uint64_t begin = part * split.partSize;
        // The last part reads on to the end, which may have moved since.
        const std::uint64_t end =
            part + 1 == split.parts ? FileScanner::kToEnd : begin + split.partSize;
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
    const std::error_code error = found ? std::error_code() : split.error;
    entry.split.reset();
    finish(entry, found ? EntryState::Match : EntryState::NoMatch, error);
}
