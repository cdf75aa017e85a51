#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "search/system/platform.h"
#include "search/walker.h"

// The part of the tree that is listed and not yet written: directories, their
// entries in enumeration order, and each file's outcome. Listing tasks add to
// it, scanning tasks fill in outcomes, and the ordered writer reads it in walk
// order and frees what it has written.

namespace trawler {

enum class EntryState : std::uint8_t {
    Pending,
    Match,
    NoMatch,
    WriterScans,  // the results file itself: scanned at its turn, by the writer
};

struct DirNode;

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
    // Whether a short read of this file means its end (see DirectoryReader).
    bool shortReadEndsFile = false;
    // The name is the file's whole canonical path, not a name in the
    // directory: a file reached through a link lies elsewhere.
    bool wholePath = false;
    std::uint32_t nameSize = 0;
    std::size_t nameAt = 0;   // in the segment's names (a file's)
    std::uint64_t inode = 0;  // where the listing gives it: files are read in its order when cold
    std::unique_ptr<DirNode> dir;
    std::unique_ptr<SplitScan> split;
    std::unique_ptr<Warning> warning;
};

// A piece of one directory's listing: a huge directory is listed, scanned and
// written a segment at a time, so it never has to be held whole.
struct Segment {
    std::size_t base = 0;  // the index of its first entry in the directory
    std::size_t count = 0;
    std::unique_ptr<Entry[]> entries;
    std::unique_ptr<char[]> names;  // the files' names, each ended by a NUL
    std::size_t namesSize = 0;
    std::vector<std::uint32_t> scans;  // entries that need a scan, in order
    std::size_t bytes = 0;             // what it holds, charged to the budget
    std::size_t directories = 0;       // directories it holds, charged likewise
    std::unique_ptr<Segment> nextOwned;
    std::atomic<Segment*> next{nullptr};  // published after nextOwned is set
};

struct DirNode {
    std::string walked;     // the path the walk reached it by
    std::string canonical;  // its canonical path
    DirNode* parent = nullptr;
    std::size_t index = 0;  // its entry's index in the parent
    std::uint32_t depth = 0;
    // Set by the listing before any child is listed.
    FileIdentity identity;
    bool shortReadEndsFile = false;  // see DirectoryReader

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

// A listed file, with the directory and the segment it is listed in.
struct ListedFile {
    const DirNode* dir;
    const Segment* segment;
    Entry* entry;
};

// A file entry's name in its segment, ended by a NUL (see Entry::wholePath).
inline const char* entryName(const Segment& segment, const Entry& entry) {
    return segment.names.get() + entry.nameAt;
}

// Sets path to the canonical path of a listed file, reusing its room.
void setFilePath(const ListedFile& file, std::string& path);
inline std::string filePath(const ListedFile& file) {
    std::string path;
    setFilePath(file, path);
    return path;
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

}  // namespace trawler
