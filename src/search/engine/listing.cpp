#include "search/engine/listing.h"

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "search/engine/descriptor_plan.h"
#include "search/system/path_rules.h"
#include "search/walker.h"

namespace trawler {

namespace {

// Entries of a listing's batch kept for the worker's next listing: as many as
// most directories hold.
constexpr std::size_t kKeptEntries = 1024;

// Moves a listed batch into a segment, deciding what each file needs. The
// batch is listed by names (DirectoryListing::Paths::Names): an entry holds
// its name, or its whole canonical path where it was reached through a link.
// Only the first count entries of batch are the segment's.
std::unique_ptr<Segment> makeSegment(DirNode& dir, std::vector<WalkEntry>& batch, std::size_t count,
                                     std::size_t base, bool shortReadEndsFile,
                                     const ListingContext& shared) {
    std::size_t directories = 0;
    std::size_t files = 0;
    std::size_t namesSize = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const WalkEntry& from = batch[i];
        if (from.kind == WalkEntry::Kind::Directory) ++directories;
        if (from.kind == WalkEntry::Kind::File) {
            ++files;
            namesSize += from.path.size() + 1;
        }
    }
    auto segment = Segment::make(count, directories, namesSize);
    segment->base = base;
    std::uint64_t serial = directories > 0 ? shared.tree.serials(directories) : 0;
    // Room for every file at once: nearly all are scanned.
    segment->scans.reserve(files);
    std::size_t namesEnd = 0;
    for (std::size_t i = 0; i < count; ++i) {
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
                    to.mayBeResults = shared.results.mayBe(from);
                }
                // A file reached through a link may lie on another file system.
                to.shortReadEndsFile = shortReadEndsFile && !from.linked;
                if (from.hasIdentity) to.inode = from.identity.inode;
                {
                    const std::string_view copied = from.path;
                    to.wholePath = from.linked;
                    to.nameAt = namesEnd;
                    to.nameSize = static_cast<std::uint32_t>(copied.size());
                    copied.copy(segment->names + namesEnd, copied.size());
                    namesEnd += copied.size();
                    segment->names[namesEnd++] = '\0';
                }
                break;
            case WalkEntry::Kind::Directory:
                to.dir.reset(segment->makeDirectory());
                to.dir->name = std::move(from.walked);
                // Kept whole only where appending the name does not give it.
                if (from.linked)
                    to.dir->canonical = std::make_unique<std::string>(std::move(from.path));
                to.dir->serial = serial++;
                to.dir->parent = &dir;
                to.dir->index = base + i;
                to.dir->depth = dir.depth + 1;
                if (from.hasIdentity && !from.linked) {
                    to.dir->listedInode = from.identity.inode;
                    to.dir->hasListedInode = true;
                }
                break;
            case WalkEntry::Kind::Failed:
                to.warning = std::make_unique<Warning>(
                    Warning{std::move(from.walked), std::move(from.message)});
                break;
        }
    }
    return segment;
}

}  // namespace

void listDirectory(DirNode& dir, const ListingContext& shared, ListingPlace& place,
                   const ListingHelper& help) {
    // The listing's own paths: a listing paused for the budget may help with
    // another, which moves the place on meanwhile. The place's path is taken
    // over, not copied (in a deep chain a copy per level costs the square of
    // the depth), and the place let go until this listing hands it back.
    std::string canonical;
    std::string relative;
    const bool near = place.handle.isOpen() && ListedTree::namesBelow(dir, place.serial, relative);
    const DirectoryHandle* openFrom = near ? &place.handle : nullptr;
    if (near) {
        canonical = std::move(place.canonical);
        appendName(canonical, relative);
    } else {
        shared.tree.directoryPath(dir, ListedTree::Route::Canonical, canonical);
        const DirNode& root = shared.tree.root();
        if (!shared.fewDescriptors && dir.parent != nullptr && !place.rootTried) {
            place.rootTried = true;
            if (root.canonical) (void)place.root.open(*root.canonical);
        }
        if (place.root.isOpen() && ListedTree::namesBelow(dir, root.serial, relative)) {
            openFrom = &place.root;
        }
    }
    // Where it was met, for its warnings: in canonical form, and for a
    // directory reached through a link the link's own place.
    std::string linkPlace;
    const RootPlace* rootPlace = dir.parent == nullptr ? shared.rootPlace : nullptr;
    if (dir.canonical && dir.parent != nullptr) {
        shared.tree.directoryPath(*dir.parent, ListedTree::Route::Canonical, linkPlace);
        appendName(linkPlace, dir.name);
    } else if (rootPlace != nullptr) {
        linkPlace = rootPlace->walked;
    }
    const bool metElsewhere = (dir.canonical && dir.parent != nullptr) || rootPlace != nullptr;
    const std::string* walked = metElsewhere ? &linkPlace : &canonical;
    DirectoryListing::ParentFileSystem parent{};
    if (dir.parent != nullptr) {
        parent = {dir.parent->identity.device, dir.parent->shortReadEndsFile,
                  dir.parent->listsOwnInodes};
    } else if (rootPlace != nullptr) {
        parent = rootPlace->parent;
    }
    const DirectoryListing::OpenFrom from{openFrom != nullptr ? *openFrom : place.handle, relative,
                                          dir.hasListedInode ? &dir.listedInode : nullptr};
    DirectoryListing listing(
        *walked, canonical,
        [&dir, &shared](const FileIdentity& id, std::string& ancestor) {
            dir.identity = id;
            const DirNode* same = shared.tree.identities().enter(dir);
            if (same == nullptr) {
                // Those above the root are farther than any in the tree.
                return shared.rootPlace != nullptr && shared.rootPlace->above(id, ancestor);
            }
            shared.tree.directoryPath(*same, ListedTree::Route::Canonical, ancestor);
            return true;
        },
        dir.parent != nullptr || rootPlace != nullptr ? &parent : nullptr,
        openFrom != nullptr ? &from : nullptr, &shared.walk, dir.depth,
        DirectoryListing::Paths::Names);
    place.handle.close();
    // Not a warning: the directory's files would be taken for none at all.
    if (isDescriptorShortage(listing.openError())) {
        throw std::system_error(listing.openError(), *walked);
    }
    // Once the last segment is published the writer may free dir: what is
    // needed of it afterwards is taken now.
    const std::uint64_t serial = dir.serial;
    // A link found in the directory's place leads elsewhere: its entries are
    // named below the target, as for a listed link, before any is published.
    if (listing.relinked()) {
        if (walked == &canonical) walked = &linkPlace.assign(canonical);
        canonical = listing.canonical();
        dir.canonical = std::make_unique<std::string>(canonical);
    }
    // Before any child is published, so that the children's lookups see them.
    dir.identity = listing.identity();
    dir.shortReadEndsFile = listing.shortReadEndsFile();
    dir.listsOwnInodes = listing.listsOwnInodes();
    // The entries are listed into the worker's own batch, filled again from
    // the start for every segment: their strings keep their room, so most
    // names cost no allocation. Taken from the place, which a listing helped
    // with while this one pauses then finds empty, and given back at the end.
    std::vector<WalkEntry> batch = std::move(place.batch);
    auto slot = [&batch](std::size_t at) -> WalkEntry& {
        if (at == batch.size()) batch.emplace_back();
        return batch[at];
    };
    // The entry listed ahead, when there is one, stands at batch[count].
    std::size_t count = 0;
    bool more = listing.next(slot(0));
    std::size_t base = 0;
    // The first files of the last segment, scanned here once the listing is over.
    Scheduler::Task own;
    bool owned = false;
    for (;;) {
        while (more && count < shared.segmentEntries) {
            ++count;
            more = listing.next(slot(count));
        }
        auto segment = makeSegment(dir, batch, count, base, listing.shortReadEndsFile(), shared);
        base += count;
        // Not with few descriptors: the listing's own stays open until it ends.
        owned = shared.scheduler.publish(dir, std::move(segment), !more,
                                         more || shared.fewDescriptors ? nullptr : &own);
        if (!more) break;
        std::swap(batch[0], batch[count]);
        count = 0;
        // Paused while the budget is spent, helping with other work meanwhile.
        bool stopped = false;
        bool suspended = false;
        for (Scheduler::Task task;;) {
            const Scheduler::Turn turn = shared.scheduler.whilePaused(&dir, task);
            if (turn == Scheduler::Turn::Stop) stopped = true;
            if (turn != Scheduler::Turn::Run) break;
            // What the segment copied is let go while the listing pauses:
            // only the listed tree is charged to the budget. The entry
            // listed ahead is kept.
            if (batch.size() > 1) {
                batch.resize(1);
                batch.shrink_to_fit();
            }
            if (shared.fewDescriptors && !suspended) {
                listing.suspend();
                suspended = true;
            }
            help(task);
        }
        if (stopped || shared.cancelled.load(std::memory_order_relaxed)) break;
        if (suspended) {
            // Any other failure ends the listing with a warning, as a failed read does.
            if (const std::error_code error = listing.resume(); isDescriptorShortage(error)) {
                throw std::system_error(error, *walked);
            }
        }
    }
    // A huge directory's batch is not kept for the listings after it.
    if (batch.size() > kKeptEntries) {
        batch.resize(kKeptEntries);
        batch.shrink_to_fit();
    }
    place.batch = std::move(batch);
    // The place moves on to this directory, for the next listing below it;
    // with few descriptors none is held between listings.
    if (shared.fewDescriptors) {
        place.handle.close();
    } else if (listing.opened()) {
        listing.keepOpen(place.handle);
        place.serial = serial;
        place.canonical.swap(canonical);
    }
    // As a small directory's files are read where it is listed: through the
    // handle just listed, with no hand-over to another thread.
    if (owned) help(own);
}

}  // namespace trawler
