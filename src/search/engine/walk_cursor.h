#pragma once

#include <cstddef>
#include <vector>

#include "search/engine/listed_tree.h"
#include "search/engine/scheduler.h"

namespace trawler {

// The replay of the depth-first walk over the listed tree, as far as it is
// listed and scanned: it enters each directory at its turn, waits for its
// segments, frees each one once passed, and leaves the directory once it is
// passed through. Whoever replays the walk (the writer, a rank's walker) gives
// the action taken at each entry. It holds one frame per directory entered,
// and is used by one thread at a time.
class WalkCursor {
  public:
    // The scheduler is where the cursor names what it waits for and frees the
    // segments it has passed; root is where the walk starts.
    WalkCursor(Scheduler& scheduler, DirNode& root);

    // Moves on as far as the walk is ready, giving act(listed, index) every
    // entry that was not listed (a Failed one, with its warning) and every
    // file, once its outcome is published, with the entry's index in its
    // directory; act returns whether to go on. Stops at the first thing still
    // pending, named as awaited (see Scheduler::await), so that its publisher
    // wakes the one waiting. Whether it moved at all.
    template <typename Act>
    bool advance(Act act);

    // The walk is over: passed through, or stopped.
    bool over() const { return stack_.empty(); }
    // Ends the walk here: nothing more is given.
    void stop() { stack_.clear(); }

    // Where the walk is: how many directories deep (0 once over); for each
    // but the deepest, the index of the entry it is in there; in the deepest,
    // the index of the next entry (0 until its first segment is published).
    std::size_t depth() const { return stack_.size(); }
    std::size_t entered(std::size_t level) const {
        const Frame& frame = stack_[level];
        return frame.segment->base + frame.next - 1;
    }
    std::size_t position() const {
        const Frame& top = stack_.back();
        return top.segment == nullptr ? 0 : top.segment->base + top.next;
    }
    // The deepest directory entered; only while not over.
    const DirNode& directory() const { return *stack_.back().dir; }

  private:
    struct Frame {
        DirNode* dir;
        Segment* segment;  // null until the first segment is published
        std::size_t next;  // within segment
    };

    // Moves to the directory's first segment, once published; whether it could.
    bool firstSegment(Frame& frame);
    // At the end of the deepest directory's segment: frees it and moves to the
    // next, or out of the directory once it is passed through. Whether it could.
    bool pass();
    // Whether what is ready; if not, names it as awaited and looks again.
    template <typename Awaited, typename Ready>
    bool ready(const Awaited& what, Ready isReady) {
        if (isReady()) return true;
        scheduler_.await(what);
        return isReady();
    }

    Scheduler& scheduler_;
    std::vector<Frame> stack_;
};

template <typename Act>
bool WalkCursor::advance(Act act) {
    bool moved = false;
    while (!stack_.empty()) {
        Frame& frame = stack_.back();
        if (frame.segment == nullptr && !firstSegment(frame)) return moved;
        if (frame.next == frame.segment->count) {
            if (!pass()) return moved;
            moved = true;
            continue;
        }
        Entry& entry = frame.segment->entries[frame.next];
        if (entry.kind == WalkEntry::Kind::File &&
            !ready(entry, [&entry] { return entry.state.load() != EntryState::Pending; })) {
            return moved;
        }
        moved = true;
        const std::size_t index = frame.segment->base + frame.next;
        ++frame.next;
        if (entry.kind == WalkEntry::Kind::Directory) {
            stack_.push_back({entry.dir.get(), nullptr, 0});
            continue;
        }
        if (!act(ListedFile{frame.dir, frame.segment, &entry}, index)) return moved;
    }
    return moved;
}

}  // namespace trawler
