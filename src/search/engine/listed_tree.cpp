#include "search/engine/listed_tree.h"

namespace trawler {

namespace {
// Moves a position one directory up: to the entry of the directory it is in.
void up(WalkPosition& position) {
    position.index = position.dir->index;
    position.dir = position.dir->parent;
}
}  // namespace

void setFilePath(const ListedFile& file, std::string& path) {
    const std::string_view name(entryName(*file.segment, *file.entry), file.entry->nameSize);
    if (file.entry->wholePath) {
        path.assign(name);
        return;
    }
    path.assign(file.dir->canonical);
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
        if (entry.dir) {
            bytes +=
                sizeof(DirNode) + entry.dir->walked.capacity() + entry.dir->canonical.capacity();
        }
    }
    return bytes;
}

}  // namespace trawler
