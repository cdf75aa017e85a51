#include "search/engine/walk_cursor.h"

namespace trawler {

WalkCursor::WalkCursor(Scheduler& scheduler, DirNode& root) : scheduler_(scheduler) {
    stack_.push_back({&root, nullptr, 0});
}

bool WalkCursor::firstSegment(Frame& frame) {
    const DirNode& dir = *frame.dir;
    if (!ready(dir, [&dir] { return ListedTree::first(dir) != nullptr; })) return false;
    frame.segment = ListedTree::first(dir);
    frame.next = 0;
    return true;
}

bool WalkCursor::pass() {
    Frame& frame = stack_.back();
    DirNode& dir = *frame.dir;
    const Segment* segment = frame.segment;
    // complete is set after the last segment is linked, so once it is seen a
    // missing next means there is none.
    auto more = [segment, &dir] {
        return ListedTree::next(*segment) != nullptr || ListedTree::complete(dir);
    };
    if (!ready(dir, more)) return false;
    Segment* next = ListedTree::next(*segment);
    scheduler_.written(dir);
    if (next == nullptr) {
        // Passed through: nothing of it is needed again.
        stack_.pop_back();
        return true;
    }
    frame.segment = next;
    frame.next = 0;
    return true;
}

}  // namespace trawler
