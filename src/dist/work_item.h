#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dist/wire.h"
#include "search/system/platform.h"

namespace trawler::dist {

// Where an entry stands in the walk: the index of each entry on the way from
// the root's listing down to it (the root itself: the empty key). Keys compare
// as the one-process depth-first walk meets their entries: a directory before
// everything below it, siblings in enumeration order.
using WalkKey = std::vector<std::uint32_t>;

// A directory on the way down from the root, for telling a link that closes
// a loop: shared by every directory below it on one rank.
struct Ancestor {
    FileIdentity identity;
    std::string canonical;
    std::shared_ptr<const Ancestor> parent;
};
using AncestorChain = std::shared_ptr<const Ancestor>;

// A directory still to be walked, with all a rank needs to walk it as the one
// process would: where it was met, where it leads, its depth and file system
// for the walk rules, and its ancestors for loops. Its devices (the parent's,
// the ancestors') are as sent between ranks: see FileSystemIds.
struct WorkItem {
    WalkKey key;
    std::string walked;
    std::string canonical;
    std::uint32_t depth = 0;
    bool hasParent = false;  // the root has none
    std::uint64_t parentDevice = 0;
    bool parentShortReadEndsFile = false;
    AncestorChain ancestors;
};

// What a walk found, to be written at its key's turn.
struct Record {
    enum class Kind : std::uint8_t {
        Match,    // text: the matching file's canonical path
        Warning,  // text: the subject, reason: why
        OwnFile,  // text: a path that may be the results file, scanned by the writer at its turn
    };
    WalkKey key;
    Kind kind = Kind::Match;
    std::string text;
    std::string reason;
};

void writeKey(WireWriter& out, const WalkKey& key);
WalkKey readKey(WireReader& in);
void writeItem(WireWriter& out, const WorkItem& item);
WorkItem readItem(WireReader& in);
void writeRecord(WireWriter& out, const Record& record);
Record readRecord(WireReader& in);

// What a record costs held in memory, for the writer's budget.
std::size_t heldBytes(const Record& record);

}  // namespace trawler::dist
