#include "dist/subtree_walker.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace trawler::dist {

namespace {

// Directories read ahead in one listing before the walk enters the first of
// them: what there is to give away, and what a listing holds at most.
constexpr std::size_t kReadAhead = 32;
// Entries taken from a listing in one step.
constexpr std::size_t kStepEntries = 64;
// Listings held open at once; those above them are closed while they wait.
constexpr std::size_t kOpenListings = 16;

}  // namespace

struct SubtreeWalker::Frame {
    WorkItem item;  // the listing refers to its paths: a frame is never moved
    std::unique_ptr<DirectoryListing> listing;
    AncestorChain self;  // its ancestors and itself, for the directories below
    std::uint64_t device = 0;
    bool shortReadEndsFile = false;
    std::uint32_t next = 0;  // the index of its next entry
    bool done = false;
    std::deque<WorkItem> ahead;  // directories read and not yet entered
};

SubtreeWalker::SubtreeWalker(const WalkRules& rules, const Matcher& matcher, const OwnResults& own,
                             const std::atomic<bool>* stop, unsigned threads)
    : rules_(rules), own_(own), pool_(matcher, threads, stop) {
    rules_.compile();
}

SubtreeWalker::~SubtreeWalker() = default;

void SubtreeWalker::start(WorkItem item) { enter(std::move(item)); }

void SubtreeWalker::enter(WorkItem item) {
    if (frames_.size() >= kOpenListings) {
        Frame& waiting = *frames_[frames_.size() - kOpenListings];
        if (waiting.listing) waiting.listing->suspend();
    }
    auto frame = std::make_unique<Frame>();
    frame->item = std::move(item);
    const WorkItem& at = frame->item;
    const DirectoryListing::ParentFileSystem parent{at.parentDevice, at.parentShortReadEndsFile};
    const AncestorChain& ancestors = at.ancestors;
    const AncestorLookup lookup = [&ancestors](const FileIdentity& id, std::string& path) {
        for (const Ancestor* up = ancestors.get(); up != nullptr; up = up->parent.get()) {
            if (up->identity == id) {
                path = up->canonical;
                return true;
            }
        }
        return false;
    };
    frame->listing = std::make_unique<DirectoryListing>(at.walked, at.canonical, lookup,
                                                        at.hasParent ? &parent : nullptr, nullptr,
                                                        &rules_, at.depth);
    if (frame->listing->opened()) {
        frame->device = frame->listing->identity().device;
        frame->shortReadEndsFile = frame->listing->shortReadEndsFile();
        frame->self = std::make_shared<const Ancestor>(
            Ancestor{frame->listing->identity(), at.canonical, at.ancestors});
    }
    frames_.push_back(std::move(frame));
}

void SubtreeWalker::step(std::vector<Record>& records) {
    collect(records, false);
    if (frames_.empty()) {
        // Only scans left: wait for them rather than spin.
        if (!inFlight_.empty()) collect(records, true);
        return;
    }
    Frame& top = *frames_.back();
    if (!top.done && top.ahead.size() < kReadAhead) return list(top, records);
    if (!top.ahead.empty()) {
        WorkItem child = std::move(top.ahead.front());
        top.ahead.pop_front();
        return enter(std::move(child));
    }
    // A listing closed meanwhile is opened again when next listed.
    frames_.pop_back();
}

void SubtreeWalker::list(Frame& frame, std::vector<Record>& records) {
    // A failure to open it again ends its listing with a warning, given by next().
    (void)frame.listing->resume();
    WalkEntry entry;
    for (std::size_t taken = 0; taken < kStepEntries && frame.ahead.size() < kReadAhead; ++taken) {
        if (!frame.listing->next(entry)) {
            frame.done = true;
            frame.listing.reset();
            break;
        }
        WalkKey key = frame.item.key;
        key.push_back(frame.next++);
        switch (entry.kind) {
            case WalkEntry::Kind::File:
                file(entry, std::move(key), records);
                break;
            case WalkEntry::Kind::Directory: {
                WorkItem child;
                child.key = std::move(key);
                child.walked = std::move(entry.walked);
                child.canonical = std::move(entry.path);
                child.depth = frame.item.depth + 1;
                child.hasParent = true;
                child.parentDevice = frame.device;
                child.parentShortReadEndsFile = frame.shortReadEndsFile;
                child.ancestors = frame.self;
                frame.ahead.push_back(std::move(child));
                break;
            }
            case WalkEntry::Kind::Failed:
                records.push_back({std::move(key), Record::Kind::Warning, std::move(entry.walked),
                                   std::move(entry.message)});
                break;
        }
    }
}

// As the engine answers a listed file: every file for the empty pattern, the
// results file left to the writer, only regular files read, and a file that
// cannot be read warned about (before its result, were there one).
void SubtreeWalker::file(WalkEntry& entry, WalkKey key, std::vector<Record>& records) {
    if (pool_.patternSize() == 0) {
        records.push_back({std::move(key), Record::Kind::Match, entry.path, {}});
        return;
    }
    if (own_.is(entry)) {
        records.push_back({std::move(key), Record::Kind::OwnFile, entry.path, {}});
        return;
    }
    if (entry.type != FileType::Regular) return;
    if (own_.mayBe(entry)) {
        records.push_back({std::move(key), Record::Kind::OwnFile, entry.path, {}});
        return;
    }
    // Enough under way to keep every scanning thread busy: wait for one.
    if (pool_.pending() >= pool_.depth()) collect(records, true);
    const std::uint64_t ticket = nextTicket_++;
    pool_.submit(ticket, entry.path);
    inFlight_.emplace(ticket, InFlight{std::move(key), std::move(entry.path)});
}

void SubtreeWalker::collect(std::vector<Record>& records, bool wait) {
    pool_.collect(done_, wait);
    for (ScanPool::Done& done : done_) {
        auto node = inFlight_.extract(done.ticket);
        InFlight& file = node.mapped();
        if (done.result.error) {
            records.push_back(
                {file.key, Record::Kind::Warning, file.path, done.result.error.message()});
        }
        if (done.result.found) {
            records.push_back({std::move(file.key), Record::Kind::Match, std::move(file.path), {}});
        }
    }
    done_.clear();
}

bool SubtreeWalker::canGive() const {
    return std::any_of(frames_.begin(), frames_.end(),
                       [](const std::unique_ptr<Frame>& frame) { return !frame->ahead.empty(); });
}

std::vector<WorkItem> SubtreeWalker::give() {
    std::vector<WorkItem> given;
    for (const std::unique_ptr<Frame>& frame : frames_) {
        if (frame->ahead.empty()) continue;
        const std::size_t count = (frame->ahead.size() + 1) / 2;
        for (std::size_t i = 0; i < count; ++i) {
            given.push_back(std::move(frame->ahead.back()));
            frame->ahead.pop_back();
        }
        break;
    }
    return given;
}

std::optional<WalkKey> SubtreeWalker::watermark() const {
    std::optional<WalkKey> least;
    auto consider = [&least](const WalkKey& key) {
        if (!least || key < *least) least = key;
    };
    for (const auto& [ticket, file] : inFlight_) consider(file.key);
    for (const std::unique_ptr<Frame>& frame : frames_) {
        if (!frame->ahead.empty()) consider(frame->ahead.front().key);
        if (!frame->done) {
            WalkKey next = frame->item.key;
            next.push_back(frame->next);
            consider(next);
        }
    }
    // A walk with nothing left below its frames still holds them until
    // stepped out of: nothing more can come, but it is not idle yet.
    if (!least && !frames_.empty()) {
        WalkKey last = frames_.back()->item.key;
        last.push_back(UINT32_MAX);
        least = std::move(last);
    }
    return least;
}

std::string SubtreeWalker::current() const {
    return frames_.empty() ? std::string() : frames_.back()->item.canonical;
}

}  // namespace trawler::dist
