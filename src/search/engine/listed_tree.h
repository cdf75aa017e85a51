#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "search/system/platform.h"
#include "search/walker.h"

// The part of the tree that is listed and not yet written: directories, their
// entries in enumeration order, and each file's outcome. Listers add to it,
// scanners fill in outcomes, and the ordered writer reads it in walk order and
// frees what it has written; ListedTree below holds it and is how they do so.

namespace trawler {

enum class EntryState : std::uint8_t {
    Pending,
    Match,
    NoMatch,
    WriterScans,  // the results file itself: scanned at its turn, by the writer
};

struct DirNode;

// How a directory's node is let go: one made in its parent's segment (see
// Segment::make) is only destroyed there, as the segment's block goes with the
// segment; one made alone is deleted. Without a state of its own, so an
// entry's pointer stays one word.
struct DirRelease {
    DirRelease() = default;
    // Implicit, so that a node made alone converts.
    DirRelease(std::default_delete<DirNode> /*alone*/) {}  // NOLINT(google-explicit-constructor)
    void operator()(DirNode* dir) const;
};

// A large file searched by several workers at once, each over one part. Each
// worker reads it through a descriptor of its own (descriptors are private to
// a worker's thread), opened on the file the first part opened, never by its
// path again: a file renamed or replaced meanwhile is still the one read.
struct SplitScan {
    std::string path;  // canonical
    OpenFileReference source;
    // Parts yet to open the file; its holder, the first part's worker, keeps
    // it open until none is left.
    std::shared_ptr<std::atomic<std::uint32_t>> unopened;
    std::uint64_t size = 0;
    std::uint64_t partSize = 0;
    std::uint32_t parts = 0;
    std::atomic<std::uint32_t> remaining{0};
    std::atomic<bool> found{false};  // a match anywhere stops the other parts
    std::mutex errorMutex;
    std::error_code error;  // guarded by errorMutex
};

// A warning about an entry, printed by the writer at the entry's turn.
struct Warning {
    std::string subject;  // what it names
    std::string message;
};

// One entry of a listed directory. Workers fill in the outcome; the writer
// reads it once state is no longer Pending. A file's name is kept with the
// others of its segment, and what few entries need is kept behind pointers,
// so a listed file costs its name and a few words.
struct Entry {
    WalkEntry::Kind kind = WalkEntry::Kind::File;
    std::atomic<EntryState> state{EntryState::Pending};
    // One byte for the three flags, which are set before the entry is
    // published and only read afterwards.
    // Whether a short read of this file means its end (see DirectoryReader).
    bool shortReadEndsFile : 1 = false;
    // The name is the file's whole canonical path, not a name in the
    // directory: a file reached through a link lies elsewhere.
    bool wholePath : 1 = false;
    // Its inode is the results file's, on what the listing took for another
    // device: the opened file tells whether it is the results file.
    bool mayBeResults : 1 = false;
    std::uint32_t nameSize = 0;
    std::size_t nameAt = 0;   // in the segment's names (a file's)
    std::uint64_t inode = 0;  // where the listing gives it: files are read in its order when cold
    std::unique_ptr<DirNode, DirRelease> dir;
    std::unique_ptr<SplitScan> split;
    std::unique_ptr<Warning> warning;
};

// A listed file's whole cost is mostly its entry.
static_assert(sizeof(void*) != 8 || sizeof(Entry) == 48, "an entry takes 48 bytes");

// How a segment's entries are let go: made in the segment's block, they are
// only destroyed there; an array made alone is deleted.
struct EntriesRelease {
    EntriesRelease() = default;
    // Implicit, so that an array made alone converts.
    EntriesRelease(std::default_delete<Entry[]> /*alone*/) {
    }  // NOLINT(google-explicit-constructor)
    EntriesRelease(std::size_t count, bool inBlock) : count(count), inBlock(inBlock) {}
    void operator()(Entry* entries) const {
        if (inBlock) {
            std::destroy_n(entries, count);
        } else {
            delete[] entries;
        }
    }
    std::size_t count = 0;
    bool inBlock = false;
};

// A piece of one directory's listing: a huge directory is listed, scanned and
// written a segment at a time, so it never has to be held whole.
//
// A listed segment is one block of memory (Segment::make): the segment, its
// entries, the nodes of the directories among them and the files' names. A
// segment is made by one worker and freed by the writer, so the fewer pieces
// each costs, the less the two contend in the allocator.
struct Segment {
    // A segment of count entries, with room for so many directories' nodes and
    // names of namesSize bytes in its own block; the entries are made empty.
    static std::unique_ptr<Segment> make(std::size_t count, std::size_t directories,
                                         std::size_t namesSize);
    // A directory's node in the block: at most as many as make was given.
    DirNode* makeDirectory();
    // The block was taken whole, so it is given back whole, whatever made it.
    static void operator delete(void* block) { ::operator delete(block); }

    std::size_t base = 0;  // the index of its first entry in the directory
    std::size_t count = 0;
    std::unique_ptr<Entry[], EntriesRelease> entries;
    char* names = nullptr;  // the files' names, each ended by a NUL, in the block
    std::size_t namesSize = 0;
    std::vector<std::uint32_t> scans;  // entries that need a scan, in order
    std::size_t bytes = 0;             // what it holds, charged to the budget
    std::size_t directories = 0;       // directories it holds, charged likewise
    std::unique_ptr<Segment> nextOwned;
    std::atomic<Segment*> next{nullptr};  // published after nextOwned is set

  private:
    char* directoryRoom_ = nullptr;  // room for nodes, in the block
    std::size_t directoryRoomLeft_ = 0;
};

// The listed tree's directories by identity, so that whether a directory
// deep in the tree is its own ancestor (a loop through a link or a mount)
// costs a look-up rather than a walk up to the root: a walk that, done for
// every directory of a deep chain, would cost the square of its depth. A
// directory near the root is still told by the walk, which takes no lock, and
// a directory reached by many routes (as in /sys) has no list of them to go
// through. Safe from every thread.
class DirectoryIdentities {
  public:
    // Below this depth a directory's ancestors are walked.
    static constexpr std::uint32_t kWalkedDepth = 256;
    // Enters dir, whose identity and parent are set, unless one of its
    // ancestors has that identity: then that one, the nearest, is returned.
    // A directory nearer the root than kWalkedDepth is entered only once one
    // below it is that deep: until then it costs no lock.
    const DirNode* enter(DirNode& dir);
    void leave(DirNode& dir);

  private:
    void add(DirNode& dir);  // with mutex_ held

    std::mutex mutex_;
    // The first of the directories of each identity, linked through their
    // sameIdentity.
    std::unordered_map<FileIdentity, DirNode*, FileIdentityHash> first_;
};

struct DirNode {
    DirNode() = default;
    ~DirNode() {
        if (identities != nullptr) identities->leave(*this);
    }
    DirNode(const DirNode&) = delete;
    DirNode& operator=(const DirNode&) = delete;

    // Its name in its parent: a directory's paths are built from its
    // ancestors' names when needed, so a deep directory costs its own name
    // only, not paths that grow with the depth.
    std::string name;
    // Its whole canonical path, kept only where that is not the parent's
    // with the name appended: the root, and a directory reached through a link.
    std::unique_ptr<std::string> canonical;
    DirNode* parent = nullptr;
    std::size_t index = 0;  // its entry's index in the parent
    std::uint32_t depth = 0;
    // Unique in the run, unlike the address a freed directory may pass on, so
    // a worker can tell whether a directory is the one it last held open.
    std::uint64_t serial = 0;
    // Set by the listing before any child is listed.
    FileIdentity identity;
    // Its inode as its parent's listing gave it, if it did (hasListedInode).
    std::uint64_t listedInode = 0;
    bool hasListedInode = false;
    bool shortReadEndsFile = false;                 // see DirectoryReader
    bool listsOwnInodes = false;                    // see DirectoryReader
    bool inSegment = false;                         // made in its parent's segment (DirRelease)
    DirectoryIdentities* identities = nullptr;      // where it was entered, if it was
    DirNode* sameIdentity[2] = {nullptr, nullptr};  // the one before and after there

    // The listing: segments are appended by one lister and published through
    // first (the first one) and each segment's next; complete is set after the
    // last. The writer frees segments from the front once it has written them.
    std::unique_ptr<Segment> frontOwned;
    std::atomic<Segment*> first{nullptr};
    std::atomic<bool> complete{false};

    // The scheduler's, guarded by its lock: the last segment appended, and the
    // next entry to hand out for scanning.
    Segment* tail = nullptr;
    Segment* scanSegment = nullptr;
    std::size_t scanNext = 0;  // index into scanSegment->scans
};

inline void DirRelease::operator()(DirNode* dir) const {
    if (dir->inSegment) {
        std::destroy_at(dir);
    } else {
        delete dir;
    }
}

// A listed file, with the directory and the segment it is listed in.
struct ListedFile {
    const DirNode* dir;
    const Segment* segment;
    Entry* entry;
};

// A file entry's name in its segment, ended by a NUL (see Entry::wholePath).
inline const char* entryName(const Segment& segment, const Entry& entry) {
    return segment.names + entry.nameAt;
}

// A place in walk order: entry index of directory dir. The listing of a
// directory stands at its own entry in its parent, before everything below it.
struct WalkPosition {
    const DirNode* dir;
    std::size_t index;
};

// Whether a comes before b in the walk order. Costs the depth of the tree.
bool walksBefore(WalkPosition a, WalkPosition b);

// What one segment costs in memory, as charged to the budget.
std::size_t segmentBytes(const Segment& segment);

// The listed tree and the operations on it, for its three parties: listers
// append segments (through the scheduler, which hands out their work), the
// writer reads them in walk order and frees them once written, and anyone
// builds a path from a directory's ancestors.
//
// The handshake: a segment is linked to its owner first, then published
// (first, or the previous segment's next, with release), and complete is set
// after the last; the writer reads with acquire, so all it sees is whole. Only
// the writer frees, from the front, and only what it has written.
class ListedTree {
  public:
    ListedTree();
    ~ListedTree();  // iterative, however deep the tree
    ListedTree(const ListedTree&) = delete;
    ListedTree& operator=(const ListedTree&) = delete;

    // walked is the root as given; canonical, its canonical path. Before the
    // search starts.
    void setRoot(std::string walked, std::string canonical);
    DirNode& root() { return root_; }
    DirectoryIdentities& identities() { return identities_; }

    // Serials for count new directories, the first returned.
    std::uint64_t serials(std::size_t count) { return serial_.fetch_add(count); }

    // Appends a segment to a directory's listing and publishes it; last marks
    // the end of the listing. By one lister per directory, under the
    // scheduler's lock, which also guards dir.tail.
    static void append(DirNode& dir, std::unique_ptr<Segment> segment, bool last);

    // The writer's reading: the first published segment (null until there is
    // one), the next (null until published, or at the end), and whether the
    // listing is complete: once it is, a missing next means there is none.
    static Segment* first(const DirNode& dir) { return dir.first.load(std::memory_order_acquire); }
    static Segment* next(const Segment& segment) {
        return segment.next.load(std::memory_order_acquire);
    }
    static bool complete(const DirNode& dir) {
        return dir.complete.load(std::memory_order_acquire);
    }

    // What freeing a written segment gives back to the budget.
    struct Charge {
        std::size_t bytes = 0;
        std::size_t directories = 0;
    };
    // Frees the written front segment of a directory.
    static Charge freeFront(DirNode& dir);

    // Sets relative to the names that lead from the directory with serial
    // `from` down to dir, if that is an ancestor of dir and no directory
    // between was reached through a link (that one is opened by its own
    // canonical path). However far up it is, it is nearer than the root; not
    // finding it costs the walk to the root.
    static bool namesBelow(const DirNode& dir, std::uint64_t from, std::string& relative);

    // Sets path to a directory's canonical path, or to the path the walk
    // reached it by, built from its ancestors' names and reusing path's room.
    enum class Route : std::uint8_t { Canonical, Walked };
    void directoryPath(const DirNode& dir, Route route, std::string& path) const;
    // Sets path to the canonical path of a listed file.
    void filePath(const ListedFile& file, std::string& path) const;
    std::string filePath(const ListedFile& file) const {
        std::string path;
        filePath(file, path);
        return path;
    }

  private:
    std::string walked_;
    DirectoryIdentities identities_;  // before root_, which leaves it when destroyed
    DirNode root_;
    std::atomic<std::uint64_t> serial_{1};
};

}  // namespace trawler
