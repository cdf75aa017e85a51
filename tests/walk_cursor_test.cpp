#include "search/engine/walk_cursor.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "search/engine/listed_tree.h"
#include "search/engine/scheduler.h"

namespace trawler {

namespace {

// A listed tree published by hand, a segment at a time, as listers and
// scanners would, with a count of the wake-ups the cursor's owner gets.
struct Fixture {
    ListedTree tree;
    int wakes = 0;
    Scheduler scheduler{Scheduler::Budget{}, [this] { ++wakes; }};

    Fixture() { tree.setRoot("t", "/t"); }

    // Publishes a segment of dir from base on, of entries of the given kinds
    // ('f' a file still pending, 'd' a directory, 'x' an entry that could not
    // be listed), and returns its entries.
    Entry* publish(DirNode& dir, const std::string& kinds, std::size_t base, bool last) {
        auto segment = std::make_unique<Segment>();
        segment->base = base;
        segment->count = kinds.size();
        segment->entries = std::make_unique<Entry[]>(kinds.size());
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            Entry& entry = segment->entries[i];
            if (kinds[i] == 'x') {
                entry.kind = WalkEntry::Kind::Failed;
                entry.warning = std::make_unique<Warning>(Warning{"x", "gone"});
            } else if (kinds[i] == 'd') {
                entry.kind = WalkEntry::Kind::Directory;
                entry.dir = std::make_unique<DirNode>();
                entry.dir->name = std::string("d").append(std::to_string(base + i));
                entry.dir->parent = &dir;
                entry.dir->index = base + i;
                entry.dir->depth = dir.depth + 1;
                entry.dir->serial = tree.serials(1);
            } else {
                segment->scans.push_back(static_cast<std::uint32_t>(i));
            }
        }
        Entry* entries = segment->entries.get();
        scheduler.publish(dir, std::move(segment), last);
        return entries;
    }
};

// What one advance gave: "<directory>:<index>" for each entry, and whether it moved.
struct Given {
    std::string entries;
    bool moved;
};

// Gives at most limit entries.
Given advance(WalkCursor& cursor, std::size_t limit = SIZE_MAX) {
    Given given{{}, false};
    std::size_t count = 0;
    given.moved = cursor.advance([&](const ListedFile& listed, std::size_t index) {
        if (!given.entries.empty()) given.entries += ' ';
        given.entries += listed.dir->parent == nullptr ? "root" : listed.dir->name;
        given.entries += ':' + std::to_string(index);
        return ++count < limit;
    });
    return given;
}

// Each piece published after the cursor came to wait for it: the cursor
// names what it waits for, so that exactly its publisher wakes the owner,
// and goes on from where it stopped, freeing each segment it passed.
TEST(WalkCursorTest, WaitsForEachPieceInTurnAndNamesIt) {
    Fixture f;
    WalkCursor cursor(f.scheduler, f.tree.root());

    Given given = advance(cursor);  // nothing listed yet
    EXPECT_EQ(given.entries, "");
    EXPECT_FALSE(given.moved);
    EXPECT_EQ(cursor.position(), 0U);
    Entry* root = f.publish(f.tree.root(), "fdx", 0, false);
    EXPECT_EQ(f.wakes, 1);

    given = advance(cursor);  // its first file is still being scanned
    EXPECT_EQ(given.entries, "");
    EXPECT_FALSE(given.moved);
    f.scheduler.settle(root[0], EntryState::Match);
    EXPECT_EQ(f.wakes, 2);

    given = advance(cursor);  // into d1, whose listing is to come
    EXPECT_EQ(given.entries, "root:0");
    EXPECT_TRUE(given.moved);
    ASSERT_EQ(cursor.depth(), 2U);
    EXPECT_EQ(cursor.entered(0), 1U);
    EXPECT_EQ(cursor.directory().name, "d1");
    Entry* d1 = f.publish(*root[1].dir, "ff", 0, false);
    EXPECT_EQ(f.wakes, 3);
    f.scheduler.settle(d1[1], EntryState::NoMatch);  // not yet awaited: no wake
    f.scheduler.settle(d1[0], EntryState::NoMatch);
    EXPECT_EQ(f.wakes, 3);

    given = advance(cursor);  // at the end of d1's segment, before its listing ends
    EXPECT_EQ(given.entries, "d1:0 d1:1");
    EXPECT_EQ(cursor.position(), 2U);
    f.publish(*root[1].dir, "", 2, true);  // the listing ends with an empty segment
    EXPECT_EQ(f.wakes, 4);

    given = advance(cursor);  // out of d1, past the root's warning, to its next segment
    EXPECT_EQ(given.entries, "root:2");
    EXPECT_TRUE(given.moved);
    EXPECT_EQ(cursor.depth(), 1U);
    EXPECT_EQ(cursor.position(), 3U);
    f.publish(f.tree.root(), "x", 3, true);
    EXPECT_EQ(f.wakes, 5);

    given = advance(cursor);
    EXPECT_EQ(given.entries, "root:3");
    EXPECT_TRUE(cursor.over());
    EXPECT_EQ(f.scheduler.listedAhead().bytes, 0U);
    EXPECT_EQ(f.scheduler.listedAhead().directories, 0U);
}

// A deep chain, every level a file and a directory and the deepest empty,
// given one entry per advance: each stop resumes at the next entry, the place
// reported is the whole chain's, and the way back up passes every empty end
// in one go, freeing every level.
TEST(WalkCursorTest, DeepChainStopsAndResumesAtEveryEntry) {
    constexpr std::size_t kDepth = 1000;
    Fixture f;
    DirNode* dir = &f.tree.root();
    for (std::size_t level = 0; level < kDepth; ++level) {
        Entry* entries = f.publish(*dir, "fd", 0, true);
        f.scheduler.settle(entries[0], EntryState::NoMatch);
        dir = entries[1].dir.get();
    }
    f.publish(*dir, "", 0, true);

    WalkCursor cursor(f.scheduler, f.tree.root());
    for (std::size_t level = 0; level < kDepth; ++level) {
        const Given given = advance(cursor, 1);
        ASSERT_EQ(given.entries, (level == 0 ? "root" : "d1") + std::string(":0")) << level;
        ASSERT_EQ(cursor.depth(), level + 1);
        ASSERT_EQ(cursor.position(), 1U);
        for (std::size_t up = 0; up < level; ++up) ASSERT_EQ(cursor.entered(up), 1U);
    }
    const Given given = advance(cursor);
    EXPECT_EQ(given.entries, "");
    EXPECT_TRUE(given.moved);
    EXPECT_TRUE(cursor.over());
    EXPECT_EQ(f.scheduler.listedAhead().bytes, 0U);
    EXPECT_EQ(f.scheduler.listedAhead().directories, 0U);
}

}  // namespace

}  // namespace trawler
