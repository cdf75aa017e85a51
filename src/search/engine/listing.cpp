#include "search/engine/listing.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/walker.h"

namespace trawler {

namespace {

// Moves a listed batch into a segment, deciding what each file needs.
std::unique_ptr<Segment> makeSegment(DirNode& dir, std::vector<WalkEntry>& batch, std::size_t base,
                                     bool shortReadEndsFile, const ListingTask::Shared& shared) {
    auto segment = std::make_unique<Segment>();
    segment->base = base;
    segment->count = batch.size();
    segment->entries = std::make_unique<Entry[]>(batch.size());
    // A file's name is what its canonical path has past the directory's.
    std::string prefix = dir.canonical;
    appendName(prefix, "");
    // Its whole path where that is not so, as for a file reached through a link.
    auto name = [&prefix](const WalkEntry& file) {
        const std::string_view path(file.path);
        const bool whole = file.linked || path.size() <= prefix.size() ||
                           path.compare(0, prefix.size(), prefix) != 0;
        return whole ? path : path.substr(prefix.size());
    };
    for (const WalkEntry& from : batch) {
        if (from.kind == WalkEntry::Kind::File) segment->namesSize += name(from).size() + 1;
    }
    segment->names = std::make_unique<char[]>(segment->namesSize);
    std::size_t namesEnd = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        WalkEntry& from = batch[i];
        Entry& to = segment->entries[i];
        to.kind = from.kind;
        switch (from.kind) {
            case WalkEntry::Kind::File:
                if (shared.emptyPattern) {
                    to.state.store(EntryState::Match, std::memory_order_relaxed);
                } else if (shared.results.is(from)) {
                    to.state.store(EntryState::WriterScans, std::memory_order_relaxed);
                } else if (from.type != FileType::Regular) {
                    // FIFOs, devices, sockets: listed, never opened or read.
                    to.state.store(EntryState::NoMatch, std::memory_order_relaxed);
                } else {
                    segment->scans.push_back(static_cast<std::uint32_t>(i));
                }
                // A file reached through a link may lie on another file system.
                to.shortReadEndsFile = shortReadEndsFile && !from.linked;
                if (from.hasIdentity) to.inode = from.identity.inode;
                {
                    const std::string_view copied = name(from);
                    to.wholePath = copied.size() == from.path.size();
                    to.nameAt = namesEnd;
                    to.nameSize = static_cast<std::uint32_t>(copied.size());
                    copied.copy(segment->names.get() + namesEnd, copied.size());
                    namesEnd += copied.size();
                    segment->names[namesEnd++] = '\0';
                }
                break;
            case WalkEntry::Kind::Directory:
                to.dir = std::make_unique<DirNode>();
                to.dir->walked = std::move(from.walked);
                to.dir->canonical = std::move(from.path);
                to.dir->parent = &dir;
                to.dir->index = base + i;
                to.dir->depth = dir.depth + 1;
                break;
            case WalkEntry::Kind::Failed:
                to.warning = std::make_unique<Warning>(
                    Warning{std::move(from.walked), std::move(from.message)});
                break;
        }
    }
    segment->scans.shrink_to_fit();
    return segment;
}

}  // namespace

void ListingTask::list(DirNode& dir, const Shared& shared, const Helper& help) {
    DirectoryListing::ParentFileSystem parent{};
    if (dir.parent != nullptr)
        parent = {dir.parent->identity.device, dir.parent->shortReadEndsFile};
    DirectoryListing listing(
        dir.walked, dir.canonical,
        [&dir](const FileIdentity& id) {
            for (const DirNode* up = dir.parent; up != nullptr; up = up->parent) {
                if (up->identity == id) return &up->walked;
            }
            return static_cast<const std::string*>(nullptr);
        },
        dir.parent != nullptr ? &parent : nullptr);
    // Before any child is published, so that the children's lookups see them.
    dir.identity = listing.identity();
    dir.shortReadEndsFile = listing.shortReadEndsFile();
    std::vector<WalkEntry> batch;
    WalkEntry ahead;
    bool more = listing.next(ahead);
    std::size_t base = 0;
    for (;;) {
        while (more && batch.size() < shared.segmentEntries) {
            batch.push_back(std::move(ahead));
            more = listing.next(ahead);  // assigns the whole entry
        }
        auto segment = makeSegment(dir, batch, base, listing.shortReadEndsFile(), shared);
        base += batch.size();
        // What the segment copied is freed before the listing may pause: only
        // the segment is charged to the budget.
        batch.clear();
        shared.scheduler.publish(&dir, std::move(segment), !more);
        shared.writer.published(&dir);
        if (!more) return;
        // Paused while the budget is spent, helping with other work meanwhile.
        for (Scheduler::Task task;;) {
            const Scheduler::Turn turn = shared.scheduler.whilePaused(&dir, task);
            if (turn == Scheduler::Turn::Stop) return;
            if (turn == Scheduler::Turn::Continue) break;
            help(task);
        }
        if (shared.cancelled.load(std::memory_order_relaxed)) return;
    }
}

}  // namespace trawler
