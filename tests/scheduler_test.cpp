#include "search/engine/scheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "search/engine/listed_tree.h"

namespace trawler {

namespace {

using Kind = Scheduler::Task::Kind;

// Publishes to the scheduler, as a lister would, a segment of dir holding
// entries of the given kinds ('f' a file to scan, 'd' a directory), and
// returns the directories in it.
std::vector<DirNode*> publish(Scheduler& scheduler, ListedTree& tree, DirNode& dir,
                              const std::string& kinds, bool last = true) {
    auto segment = std::make_unique<Segment>();
    segment->count = kinds.size();
    segment->entries = std::make_unique<Entry[]>(kinds.size());
    std::vector<DirNode*> dirs;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        Entry& entry = segment->entries[i];
        if (kinds[i] == 'f') {
            segment->scans.push_back(static_cast<std::uint32_t>(i));
            continue;
        }
        entry.kind = WalkEntry::Kind::Directory;
        entry.dir = std::make_unique<DirNode>();
        // Not "d" + a temporary: GCC 12 warns there of an overlap it cannot have.
        entry.dir->name = std::string("d").append(std::to_string(i));
        entry.dir->parent = &dir;
        entry.dir->index = i;
        entry.dir->depth = dir.depth + 1;
        entry.dir->serial = tree.serials(1);
        dirs.push_back(entry.dir.get());
    }
    scheduler.publish(dir, std::move(segment), last);
    return dirs;
}

// What tryNext hands out now, as "list <name>", "scan <name>" or "none".
std::string next(Scheduler& scheduler) {
    Scheduler::Task task;
    if (!scheduler.tryNext(task)) return "none";
    const std::string name = task.dir->parent == nullptr ? "root" : task.dir->name;
    return (task.kind == Kind::List ? "list " : "scan ") + name;
}

// While the budget is spent, no listing may start but the one the writer
// waits for; scans run regardless. The budget is spent here by directories
// or by bytes, one at a time.
TEST(SchedulerTest, SpentBudgetListsOnlyTheAwaitedDirectory) {
    const Scheduler::Budget budgets[] = {{.bytes = std::size_t{1} << 30, .directories = 2},
                                         {.bytes = 1, .directories = 100000}};
    for (const Scheduler::Budget& budget : budgets) {
        SCOPED_TRACE(budget.directories);
        ListedTree tree;
        tree.setRoot("t", "/t");
        Scheduler scheduler(budget, [] {});
        scheduler.start(&tree.root());
        EXPECT_EQ(next(scheduler), "list root");
        const std::vector<DirNode*> dirs = publish(scheduler, tree, tree.root(), "dfdd");
        ASSERT_GE(scheduler.listedAhead().directories, std::size_t{3});
        EXPECT_EQ(next(scheduler), "scan root");
        EXPECT_EQ(next(scheduler), "none");  // nothing awaited
        scheduler.await(*dirs[1]);           // not the earliest: still waits its turn
        EXPECT_EQ(next(scheduler), "none");
        scheduler.await(*dirs[0]);
        EXPECT_EQ(next(scheduler), "list d0");
        EXPECT_EQ(next(scheduler), "none");
        publish(scheduler, tree, *dirs[0], "f");
        EXPECT_EQ(next(scheduler), "scan d0");
        scheduler.await(*dirs[1]);
        EXPECT_EQ(next(scheduler), "list d2");
        EXPECT_EQ(next(scheduler), "none");
        scheduler.stop();
    }
}

// Work is handed out in walk order: a directory's files and subdirectories in
// their listing order, everything below a directory before what follows it,
// whatever order the listings were published in.
TEST(SchedulerTest, WorkComesInWalkOrder) {
    ListedTree tree;
    tree.setRoot("t", "/t");
    Scheduler scheduler({}, [] {});
    scheduler.start(&tree.root());
    EXPECT_EQ(next(scheduler), "list root");
    const std::vector<DirNode*> top = publish(scheduler, tree, tree.root(), "fddfd");
    EXPECT_EQ(next(scheduler), "scan root");  // both files: scans go in batches
    EXPECT_EQ(next(scheduler), "list d1");
    EXPECT_EQ(next(scheduler), "list d2");
    // Published out of order: the later directory first.
    publish(scheduler, tree, *top[1], "df");
    publish(scheduler, tree, *top[0], "fd");
    EXPECT_EQ(next(scheduler), "scan d1");
    EXPECT_EQ(next(scheduler), "list d1");  // d1/d1
    EXPECT_EQ(next(scheduler), "list d0");  // d2/d0
    EXPECT_EQ(next(scheduler), "scan d2");
    EXPECT_EQ(next(scheduler), "list d4");
    EXPECT_EQ(next(scheduler), "none");
    scheduler.stop();
}

// The writer is woken, on the publishing thread, by what it waits for and
// by nothing else.
TEST(SchedulerTest, OnlyWhatTheWriterAwaitsWakesIt) {
    ListedTree tree;
    tree.setRoot("t", "/t");
    int wakes = 0;
    Scheduler scheduler({}, [&wakes] { ++wakes; });
    scheduler.start(&tree.root());
    Scheduler::Task task;
    ASSERT_TRUE(scheduler.tryNext(task));
    const std::vector<DirNode*> dirs = publish(scheduler, tree, tree.root(), "dd");
    EXPECT_EQ(wakes, 0);
    scheduler.await(*dirs[1]);
    publish(scheduler, tree, *dirs[0], "ff");
    EXPECT_EQ(wakes, 0);
    publish(scheduler, tree, *dirs[1], "ff", false);
    EXPECT_EQ(wakes, 1);
    Segment& files = *ListedTree::first(*dirs[0]);
    scheduler.await(files.entries[1]);
    scheduler.settle(files.entries[0], EntryState::Match);
    EXPECT_EQ(wakes, 1);
    scheduler.settle(files.entries[1], EntryState::NoMatch);
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(files.entries[1].state.load(), EntryState::NoMatch);
    scheduler.stop();
}

}  // namespace

}  // namespace trawler
