#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "search/output/diagnostics.h"
#include "search/system/path_rules.h"
#include "search/system/platform.h"
#include "search/walk_rules.h"

namespace trawler {

// One entry of a directory as the walk sees it.
struct WalkEntry {
    enum class Kind : std::uint8_t {
        File,       // anything but a directory: listed, by its canonical path
        Directory,  // to be descended into
        Failed,     // could not be examined: warned about and skipped
    };
    Kind kind = Kind::File;
    std::string path;  // canonical absolute path (File, Directory)
    // Where it was met: its directory's canonical path and its own name, the
    // subject of its warnings (Directory, Failed).
    std::string walked;
    std::string message;  // the reason (Failed)
    // What a File is, where the listing or a status query told (Unknown otherwise).
    FileType type = FileType::Unknown;
    FileIdentity identity;
    bool hasIdentity = false;
    bool linked = false;  // reached through a symbolic link: path lies elsewhere
};

// The root of a walk: its canonical path, or a reason why there is nothing to
// walk (it is missing, no directory, or cannot be listed), given about subject:
// the canonical path where it is known, the root as given otherwise.
struct WalkRoot {
    bool ok = false;
    std::string walked;  // the subject of a warning about it
    std::string canonical;
    std::string message;
};

WalkRoot resolveRoot(const boost::filesystem::path& root);

// Tells whether a directory is already on the way down from the root to the
// one being listed, and if so sets canonical to its canonical path.
using AncestorLookup = std::function<bool(const FileIdentity&, std::string& canonical)>;

// One directory's entries, one at a time in enumeration order, so that a huge
// directory can be handed on in pieces. A directory that cannot be opened, that
// is its own ancestor, or whose listing fails midway yields a Failed entry where
// the failure stands, and then ends.
class DirectoryListing {
  public:
    // What the listing of a directory's parent found of its file system.
    struct ParentFileSystem {
        std::uint64_t device;
        bool shortReadEndsFile;
        bool listsOwnInodes = false;  // see DirectoryReader
    };

    // Where the directory is opened from, when not by its canonical path: by
    // the names that lead to it from a directory held open.
    struct OpenFrom {
        const DirectoryHandle& dir;
        const std::string& relative;
        // The directory's inode as its parent's listing gave it, if it did:
        // on a parent file system that lists its own inodes, and reached
        // without crossing a mount point, that and the parent's device are
        // the directory's identity, which then costs no status query.
        const std::uint64_t* listedInode = nullptr;
    };

    // Opens the directory; its identity is taken before any entry is read, for
    // the lookups of its descendants. A directory on its parent's device is on
    // its parent's file system, which then need not be asked about again.
    // walked is where it was met (its parent's canonical path and its name),
    // which differs from canonical for a directory reached through a link. One
    // replaced by a symbolic link since it was listed is taken as a listed
    // link is: by its target's canonical path (see canonical()), loops refused,
    // and a link to a file gives that file as the one entry.
    // Entries the rules do not take are left out, as if not there; the
    // directory is depth levels below the root (0: the root).
    // With Paths::Names, an entry not reached through a link holds its name
    // alone in path (and walked): a deep directory's entries then cost their
    // names, not their paths. walked and canonical must outlive the listing.
    enum class Paths : std::uint8_t { Whole, Names };
    DirectoryListing(const std::string& walked, const std::string& canonical,
                     const AncestorLookup& isAncestor, const ParentFileSystem* parent = nullptr,
                     const OpenFrom* from = nullptr, const WalkRules* rules = nullptr,
                     std::uint32_t depth = 0, Paths paths = Paths::Whole);

    // Fills entry with the next one; false at the end.
    bool next(WalkEntry& entry);

    const FileIdentity& identity() const { return identity_; }
    // The canonical path its entries are listed under: the one given, unless a
    // link found in its place led elsewhere (then relinked() tells so).
    const std::string& canonical() const { return *canonical_; }
    bool relinked() const { return relinked_; }
    // Whether a short read of a file listed here means its end (see DirectoryReader).
    bool shortReadEndsFile() const { return shortReadEndsFile_; }
    // Whether its file system lists directories' own inodes (see DirectoryReader).
    bool listsOwnInodes() const { return listsOwnInodes_; }
    // Whether the directory could be opened and is no loop; then, once the
    // listing is over, it may be kept open for what lies below it.
    bool opened() const { return opened_; }
    void keepOpen(DirectoryHandle& handle) { reader_.keepOpen(handle); }
    // Why the directory could not be opened, if it could not.
    const std::error_code& openError() const { return openError_; }
    // Closes the directory while the listing waits, where descriptors are
    // few; resume opens it again and goes on. If it cannot, the listing ends
    // there with a warning, as a failed read ends it, and the error is returned.
    void suspend();
    std::error_code resume();

  private:
    // Whether the rules take an entry classified from the listed name.
    bool admits(const WalkEntry& entry, std::string_view name) const;

    const std::string& walked_;
    const std::string* canonical_;  // the one given, or relinkedTo_
    std::string relinkedTo_;
    Paths paths_;
    const WalkRules* rules_;  // null where none is given
    std::uint32_t depth_;
    DirectoryReader reader_;
    DirectoryReader::Entry listed_;
    FileIdentity identity_;
    bool shortReadEndsFile_ = false;
    bool listsOwnInodes_ = false;
    bool open_ = false;
    bool opened_ = false;
    bool suspended_ = false;
    std::error_code openError_;
    bool relinked_ = false;
    // Given once the listing is over: a failure, or the file that a link
    // found in the directory's place leads to.
    WalkEntry last_;
    bool hasLast_ = false;
};

// Appends every entry below root that is not a directory, at any depth, as its
// canonical absolute path: depth-first, in the order the system enumerates each
// directory, following symbolic links (a file reached by two routes is listed
// twice). An entry that cannot be examined is warned about and skipped; a
// directory that is its own ancestor through a link is not entered again.
// Entries the rules do not take are left out, as the engine leaves them.
void collectFiles(const boost::filesystem::path& root, std::vector<std::string>& files,
                  Diagnostics& diagnostics, const WalkRules& rules = {});

}  // namespace trawler
