#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "search/engine/listed_tree.h"
#include "search/engine/own_results.h"
#include "search/engine/scheduler.h"
#include "search/engine/search_request.h"
#include "search/system/platform.h"
#include "search/walker.h"

namespace trawler {

// Where the listed tree's root stands when the tree is one part of a larger
// walk (one rank's share in the distributed mode): what its parent's listing
// found of its file system, where it was met, and whether a directory above
// it has an identity (a loop that closes above the root).
struct RootPlace {
    DirectoryListing::ParentFileSystem parent;
    std::string walked;
    AncestorLookup above;
};

// What listing needs of the run.
struct ListingContext {
    Scheduler& scheduler;
    ListedTree& tree;
    const OwnResults& results;
    bool emptyPattern;
    const std::atomic<bool>& cancelled;
    std::size_t segmentEntries;  // entries per published segment
    const WalkRules& walk;       // which entries are taken: applied here, as listed
    // Few descriptors: a listing paused for the budget closes its directory,
    // and none is kept open for the next listing, so a thread holds at most
    // one listing open.
    bool fewDescriptors;
    const RootPlace* rootPlace = nullptr;  // none for the whole walk's root
};

// One worker's: the directory it listed last, held open, with its paths. A
// directory a few levels below it is opened by the names in between and its
// paths are those names appended, rather than looked up and built from the
// root: in a deep tree that would cost the depth for every directory. The
// handle belongs to the worker's own descriptor table.
struct ListingPlace {
    DirectoryHandle handle;
    std::uint64_t serial = 0;  // the directory's (DirNode::serial)
    std::string canonical;
    // Room for a listing's entries, kept from one listing to the next.
    std::vector<WalkEntry> batch;
    // The tree's root, held open once the worker lists a directory that is
    // not below the one it holds: opened by the names from the root, it is
    // looked up from there rather than from "/", and, crossing no mount
    // point, known without a status query (see DirectoryListing::OpenFrom).
    DirectoryHandle root;
    bool rootTried = false;
};

using ListingHelper = std::function<void(const Scheduler::Task&)>;

// Lists one directory into segments of the listed tree and publishes each.
// Between segments the listing may have to pause for the budget; the lister
// then runs other work meanwhile, through help, because its open directory
// belongs to its own thread.
void listDirectory(DirNode& dir, const ListingContext& context, ListingPlace& place,
                   const ListingHelper& help);

}  // namespace trawler
