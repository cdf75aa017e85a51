#include "search/engine/listed_tree.h"

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "search/system/path_rules.h"

namespace trawler {

namespace {
// Moves a position one directory up: to the entry of the directory it is in.
void up(WalkPosition& position) {
    position.index = position.dir->index;
    position.dir = position.dir->parent;
}
}  // namespace

const DirNode* DirectoryIdentities::enter(DirNode& dir) {
    // Near the root the walk up tells, and nothing else looks at the table
    // until a directory as deep as kWalkedDepth comes: so the directories of
    // a tree no deeper cost no lock and no entry in it.
    if (dir.depth < kWalkedDepth) {
        for (const DirNode* up = dir.parent; up != nullptr; up = up->parent) {
            if (up->identity == dir.identity) return up;
        }
        return nullptr;
    }
    const DirNode* nearest = nullptr;
    std::lock_guard lock(mutex_);
    // Its ancestors near the root, entered by the first directory this deep
    // below them; deeper ones entered themselves when they were listed.
    for (DirNode* up = dir.parent; up != nullptr && up->identities == nullptr; up = up->parent) {
        add(*up);
    }
    DirNode*& first = first_[dir.identity];
    // Only the others of the same identity are looked at: rare, and only
    // links and mounts make them.
    for (const DirNode* other = first; other != nullptr; other = other->sameIdentity[1]) {
        if (other->depth >= dir.depth || (nearest != nullptr && other->depth <= nearest->depth))
            continue;
        const DirNode* up = &dir;
        while (up->depth > other->depth) up = up->parent;
        if (up == other) nearest = other;
    }
    if (nearest != nullptr) {
        if (first == nullptr) first_.erase(dir.identity);
        return nearest;
    }
    dir.sameIdentity[1] = first;
    if (first != nullptr) first->sameIdentity[0] = &dir;
    first = &dir;
    dir.identities = this;
    return nullptr;
}

void DirectoryIdentities::add(DirNode& dir) {
    DirNode*& first = first_[dir.identity];
    dir.sameIdentity[1] = first;
    if (first != nullptr) first->sameIdentity[0] = &dir;
    first = &dir;
    dir.identities = this;
}

void DirectoryIdentities::leave(DirNode& dir) {
    std::lock_guard lock(mutex_);
    DirNode* before = dir.sameIdentity[0];
    DirNode* after = dir.sameIdentity[1];
    if (after != nullptr) after->sameIdentity[0] = before;
    if (before != nullptr) {
        before->sameIdentity[1] = after;
    } else if (after != nullptr) {
        first_[dir.identity] = after;
    } else {
        first_.erase(dir.identity);
    }
}

namespace {
constexpr std::size_t alignedUp(std::size_t at, std::size_t alignment) {
    return (at + alignment - 1) / alignment * alignment;
}
}  // namespace

std::unique_ptr<Segment> Segment::make(std::size_t count, std::size_t directories,
                                       std::size_t namesSize) {
    const std::size_t entriesAt = alignedUp(sizeof(Segment), alignof(Entry));
    const std::size_t directoriesAt =
        alignedUp(entriesAt + count * sizeof(Entry), alignof(DirNode));
    const std::size_t namesAt = directoriesAt + directories * sizeof(DirNode);
    char* block = static_cast<char*>(::operator new(namesAt + namesSize));
    // Nothing made here throws, so the block needs no guard until it is owned.
    std::unique_ptr<Segment> segment(::new (block) Segment);
    auto* entries = reinterpret_cast<Entry*>(block + entriesAt);
    std::uninitialized_default_construct_n(entries, count);
    segment->count = count;
    segment->entries = std::unique_ptr<Entry[], EntriesRelease>(entries, {count, true});
    segment->names = block + namesAt;
    segment->namesSize = namesSize;
    segment->directoryRoom_ = block + directoriesAt;
    segment->directoryRoomLeft_ = directories;
    return segment;
}

DirNode* Segment::makeDirectory() {
    if (directoryRoomLeft_ == 0) throw std::logic_error("a segment's room for directories is full");
    --directoryRoomLeft_;
    auto* dir = ::new (directoryRoom_) DirNode;
    directoryRoom_ += sizeof(DirNode);
    dir->inSegment = true;
    return dir;
}

ListedTree::ListedTree() { root_.serial = serials(1); }

void ListedTree::setRoot(std::string walked, std::string canonical) {
    walked_ = std::move(walked);
    root_.canonical = std::make_unique<std::string>(std::move(canonical));
}

// A deep tree destroyed member by member would recurse once per level, and a
// run stopped deep in a chain would overflow the stack. Instead every segment
// still held is gathered on one list, threaded through the segments' own
// links, so nothing is allocated while memory may be short; each segment
// gives up its directories' segments to the list before it goes.
ListedTree::~ListedTree() {
    std::unique_ptr<Segment> list = std::move(root_.frontOwned);
    while (list) {
        std::unique_ptr<Segment> segment = std::move(list);
        list = std::move(segment->nextOwned);
        for (std::size_t i = 0; i < segment->count; ++i) {
            DirNode* dir = segment->entries[i].dir.get();
            if (dir == nullptr || !dir->frontOwned) continue;
            Segment* last = dir->frontOwned.get();
            while (last->nextOwned) last = last->nextOwned.get();
            last->nextOwned = std::move(list);
            list = std::move(dir->frontOwned);
        }
    }
}

void ListedTree::append(DirNode& dir, std::unique_ptr<Segment> segment, bool last) {
    Segment* added = segment.get();
    Segment* tail = dir.tail;
    if (tail == nullptr) {
        dir.frontOwned = std::move(segment);
    } else {
        tail->nextOwned = std::move(segment);
    }
    dir.tail = added;
    // Last, what the writer reads: from here on it may free the tail.
    if (tail == nullptr) {
        dir.first.store(added, std::memory_order_release);
    } else {
        tail->next.store(added, std::memory_order_release);
    }
    if (last) dir.complete.store(true, std::memory_order_release);
}

ListedTree::Charge ListedTree::freeFront(DirNode& dir) {
    std::unique_ptr<Segment> front = std::move(dir.frontOwned);
    dir.frontOwned = std::move(front->nextOwned);
    return {front->bytes, front->directories};
}

void ListedTree::directoryPath(const DirNode& dir, Route route, std::string& path) const {
    // Up to the nearest directory whose path is kept whole: the root, or for
    // the canonical path a directory reached through a link.
    auto whole = [route](const DirNode& at) {
        return at.parent == nullptr || (route == Route::Canonical && at.canonical);
    };
    std::size_t below = 0;
    const DirNode* top = &dir;
    for (; !whole(*top); top = top->parent) below += top->name.size() + 1;
    const std::string& base =
        route == Route::Walked && top->parent == nullptr ? walked_ : *top->canonical;
    const bool separated = endsInSeparator(base);
    path.assign(base);
    if (below == 0) return;
    // Filled from the end, each name behind the system's separator.
    constexpr char separator = preferredSeparator(kNativeStyle);
    path.resize(base.size() + below - (separated ? 1 : 0));
    std::size_t at = path.size();
    for (const DirNode* node = &dir; node != top; node = node->parent) {
        at -= node->name.size();
        std::memcpy(path.data() + at, node->name.data(), node->name.size());
        if (at > base.size() || !separated) path[--at] = separator;
    }
}

bool ListedTree::namesBelow(const DirNode& dir, std::uint64_t from, std::string& relative) {
    const DirNode* top = &dir;
    for (; top->parent != nullptr && top->parent->serial != from; top = top->parent) {
        if (top->canonical) return false;
    }
    if (top->parent == nullptr || top->canonical) return false;
    std::size_t size = 0;
    for (const DirNode* node = &dir; node != top->parent; node = node->parent) {
        size += node->name.size() + 1;
    }
    relative.resize(size - 1);
    constexpr char separator = preferredSeparator(kNativeStyle);
    std::size_t at = relative.size();
    for (const DirNode* node = &dir; node != top->parent; node = node->parent) {
        at -= node->name.size();
        std::memcpy(relative.data() + at, node->name.data(), node->name.size());
        if (at > 0) relative[--at] = separator;
    }
    return true;
}

void ListedTree::filePath(const ListedFile& file, std::string& path) const {
    const std::string_view name(entryName(*file.segment, *file.entry), file.entry->nameSize);
    if (file.entry->wholePath) {
        path.assign(name);
        return;
    }
    directoryPath(*file.dir, Route::Canonical, path);
    appendName(path, name);
}

bool walksBefore(WalkPosition a, WalkPosition b) {
    // Positions inside a directory lifted to the directory's own entry tie
    // with that entry; the entry (the listing) comes first.
    bool aLifted = false;
    bool bLifted = false;
    while (a.dir->depth > b.dir->depth) {
        up(a);
        aLifted = true;
    }
    while (b.dir->depth > a.dir->depth) {
        up(b);
        bLifted = true;
    }
    while (a.dir != b.dir) {
        up(a);
        up(b);
        aLifted = bLifted = true;
    }
    if (a.index != b.index) return a.index < b.index;
    return !aLifted && bLifted;
}

std::size_t segmentBytes(const Segment& segment) {
    std::size_t bytes = sizeof(Segment) + segment.count * sizeof(Entry) + segment.namesSize +
                        segment.scans.capacity() * sizeof(std::uint32_t);
    for (std::size_t i = 0; i < segment.count; ++i) {
        const Entry& entry = segment.entries[i];
        if (entry.warning) {
            bytes += sizeof(Warning) + entry.warning->subject.capacity() +
                     entry.warning->message.capacity();
        }
        if (const DirNode* dir = entry.dir.get()) {
            bytes += sizeof(DirNode) + dir->name.capacity();
            if (dir->canonical) bytes += sizeof(std::string) + dir->canonical->capacity();
        }
    }
    return bytes;
}

}  // namespace trawler
