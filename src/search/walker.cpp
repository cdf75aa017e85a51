#include "search/walker.h"

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <unordered_map>

#include "search/output/message_text.h"

namespace trawler {

namespace fs = boost::filesystem;

namespace {

std::string join(const std::string& dir, const std::string& name) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path = dir;
    appendName(path, name);
    return path;
}

WalkEntry failed(std::string walked, std::string message) {
    WalkEntry entry;
    entry.kind = WalkEntry::Kind::Failed;
    entry.walked = std::move(walked);
    entry.message = std::move(message);
    return entry;
}

// Only links need resolving: a name appended to a canonical directory is
// canonical already, which spares a status query per path component. What an
// entry is, and where a link leads, is asked of the directory held open, so a
// deep directory's entries cost no lookup of its whole path. Warnings name an
// entry by where it was met, its directory's canonical path and its name: the
// form the results use. With names only, an entry not reached through a link
// carries its name alone where its path would be. False for a link not to be
// followed, which is then no entry at all.
bool classify(const DirectoryReader& reader, const std::string& canonicalDir,
              const FileIdentity& dirIdentity, const DirectoryReader::Entry& listed, bool follow,
              DirectoryListing::Paths paths, WalkEntry& entry) {
    // Field by field, so that the strings keep their room: a listing filling
    // the same entries again then allocates nothing for most names.
    entry.kind = WalkEntry::Kind::File;
    entry.path.clear();
    entry.walked.clear();
    entry.message.clear();
    entry.identity = {};
    entry.hasIdentity = false;
    entry.linked = false;
    const bool whole = paths == DirectoryListing::Paths::Whole;
    auto fail = [&](const std::error_code& error) {
        entry = failed(join(canonicalDir, listed.name), error.message());
        return true;
    };
    FileType type = listed.type;
    if (listed.hasInode) {
        entry.identity = {dirIdentity.device, listed.inode};
        entry.hasIdentity = true;
    }
    if (type == FileType::Unknown) {
        if (std::error_code error = reader.entryType(listed.name, false, type, entry.identity))
            return fail(error);
        entry.hasIdentity = true;
    }
    if (type == FileType::Symlink) {
        if (!follow) return false;
        if (std::error_code error =
                reader.resolve(canonicalDir, listed.name, entry.path, type, entry.identity))
            return fail(error);
        entry.hasIdentity = true;
        entry.linked = true;
    } else {
        if (whole) {
            entry.path = join(canonicalDir, listed.name);
        } else {
            entry.path.assign(listed.name);
        }
    }
    if (type == FileType::Directory) {
        entry.kind = WalkEntry::Kind::Directory;
        // Where it was met: a link's own place, not where it leads.
        if (whole) {
            entry.walked = join(canonicalDir, listed.name);
        } else {
            entry.walked.assign(listed.name);
        }
    }
    entry.type = type;
    return true;
}

}  // namespace

WalkRoot resolveRoot(const fs::path& root) {
    WalkRoot result;
    result.walked = root.string();
    // Said, since a mistyped root would otherwise look like a tree without
    // matches; with the system's own reason ("plainfile/x": Not a directory).
    FileType type = FileType::Unknown;
    FileIdentity identity;
    if (std::error_code error = fileType(result.walked, true, type, identity)) {
        result.message = error.message();
    } else if (type != FileType::Directory) {
        result.message = std::make_error_code(std::errc::not_a_directory).message();
    } else if (std::error_code error = canonicalPath(result.walked, result.canonical)) {
        result.message = error.message();
    } else {
        result.walked = result.canonical;
        // A root that cannot be listed leaves nothing to search, unlike a
        // directory below it: the caller tells that apart.
        DirectoryReader reader;
        if (std::error_code unlisted = reader.open(result.canonical)) {
            result.message = unlisted.message();
        } else {
            result.ok = true;
        }
    }
    return result;
}

DirectoryListing::DirectoryListing(const std::string& walked, const std::string& canonical,
                                   const AncestorLookup& isAncestor, const ParentFileSystem* parent,
                                   const OpenFrom* from, const WalkRules* rules,
                                   std::uint32_t depth, Paths paths)
    : walked_(walked),
      canonical_(&canonical),
      paths_(paths),
      rules_(rules != nullptr && rules->any() ? rules : nullptr),
      depth_(depth) {
    // Too deep for its files to be read: not even opened.
    if (rules_ != nullptr && !rules_->listsAtDepth(depth_)) return;
    // A directory that cannot be read is named by its canonical path, as a file
    // would be; a loop by where it was met, since that is the link that closes it.
    auto fail = [this](std::string message, const std::string& subject) {
        last_ = failed(subject, std::move(message));
        hasLast_ = true;
    };
    const bool listedIdentity = from != nullptr && from->listedInode != nullptr &&
                                parent != nullptr && parent->listsOwnInodes;
    bool withinMount = false;
    std::error_code error = from == nullptr ? reader_.open(*canonical_)
                            : listedIdentity
                                ? reader_.openIn(from->dir, from->relative, withinMount)
                                : reader_.openIn(from->dir, from->relative);
    // A link where the listing saw a directory: followed blindly, it would give
    // paths through the link that name nothing canonically. Resolved instead,
    // as a listed link is; a few times, should it be swapped again meanwhile.
    // Not followed under the rules: a link now, so no entry, as a listed one.
    const bool follow = rules_ == nullptr || !rules_->noFollow;
    if (!follow && error == std::errc::too_many_symbolic_link_levels) return;
    for (int tries = 0;
         follow && tries < 4 &&
         (error == std::errc::too_many_symbolic_link_levels || error == std::errc::not_a_directory);
         ++tries) {
        std::string resolved;
        if (std::error_code resolving = canonicalPath(*canonical_, resolved)) {
            error = resolving;
            break;
        }
        if (resolved == *canonical_) break;  // no link on the way: the error stands
        relinkedTo_ = std::move(resolved);
        canonical_ = &relinkedTo_;
        relinked_ = true;
        withinMount = false;
        error = reader_.open(*canonical_);
    }
    // A link to what is no directory: listed as that, as a listed link to it is.
    FileType type = FileType::Unknown;
    if (relinked_ && error == std::errc::not_a_directory &&
        !fileType(*canonical_, true, type, last_.identity) && type != FileType::Directory) {
        last_.path = *canonical_;
        last_.type = type;
        last_.hasIdentity = true;
        last_.linked = true;
        hasLast_ = true;
        return;
    }
    if (error) {
        openError_ = error;
        fail(error.message(), *canonical_);
        return;
    }
    if (withinMount && !relinked_) {
        identity_ = {parent->device, *from->listedInode};
    } else if (std::error_code error = reader_.identity(identity_)) {
        fail(error.message(), *canonical_);
        return;
    }
    // On another file system than its parent's: not entered, and nothing to say.
    if (rules_ != nullptr && rules_->oneFileSystem && parent != nullptr &&
        parent->device != identity_.device)
        return;
    if (std::string ancestor; isAncestor(identity_, ancestor)) {
        fail("file system loop: it is the directory " + ancestor + " again", walked_);
        return;
    }
    opened_ = true;
    const bool parentsFileSystem = parent != nullptr && parent->device == identity_.device;
    shortReadEndsFile_ =
        parentsFileSystem ? parent->shortReadEndsFile : reader_.shortReadEndsFile();
    listsOwnInodes_ = parentsFileSystem ? parent->listsOwnInodes : reader_.listsOwnInodes();
    open_ = true;
}

void DirectoryListing::suspend() {
    if (!open_ || suspended_) return;
    reader_.suspend();
    suspended_ = true;
}

std::error_code DirectoryListing::resume() {
    if (!suspended_) return {};
    suspended_ = false;
    const std::error_code error = reader_.resume(*canonical_);
    if (error) {
        open_ = false;
        last_ = failed(*canonical_, error.message());
        hasLast_ = true;
    }
    return error;
}

bool DirectoryListing::next(WalkEntry& entry) {
    DirectoryReader::Entry& listed = listed_;  // its name's room kept from one entry to the next
    while (open_) {
        std::error_code error;
        if (reader_.next(listed, error)) {
            if (rules_ == nullptr) {
                classify(reader_, *canonical_, identity_, listed, true, paths_, entry);
                return true;
            }
            if (classify(reader_, *canonical_, identity_, listed, !rules_->noFollow, paths_,
                         entry) &&
                admits(entry, listed.name))
                return true;
            continue;
        }
        open_ = false;
        // A listing that fails midway loses the rest of that directory only.
        if (error) {
            last_ = failed(*canonical_, error.message());
            hasLast_ = true;
        }
    }
    if (!hasLast_) return false;
    hasLast_ = false;
    entry = std::move(last_);
    return true;
}

bool DirectoryListing::admits(const WalkEntry& entry, std::string_view name) const {
    switch (entry.kind) {
        case WalkEntry::Kind::Directory:
            return rules_->listsAtDepth(depth_ + 1) && rules_->admitsName(true, name);
        case WalkEntry::Kind::File:
            return rules_->admitsName(false, name);
        case WalkEntry::Kind::Failed:
            break;  // what it was is not known: said, as without rules
    }
    return true;
}

namespace {

class SequentialWalk {
  public:
    SequentialWalk(std::vector<std::string>& files, Diagnostics& diagnostics,
                   const WalkRules& rules)
        : files_(files), diagnostics_(diagnostics), rules_(rules) {}

    void directory(const std::string& walked, const std::string& canonical) {
        std::vector<WalkEntry> entries;
        std::optional<DirectoryListing::ParentFileSystem> parent;
        // The parent's device, for --one-file-system; what short reads mean is
        // the engine's concern, not this listing's.
        if (!chain_.empty()) parent = {chain_.back().first.device, false};
        DirectoryListing listing(
            walked, canonical,
            [this](const FileIdentity& id, std::string& ancestorPath) {
                const auto found = onChain_.find(id);
                if (found == onChain_.end()) return false;
                ancestorPath = chain_[found->second].second;
                return true;
            },
            parent ? &*parent : nullptr, nullptr, &rules_,
            static_cast<std::uint32_t>(chain_.size()));
        for (WalkEntry entry; listing.next(entry);) entries.push_back(std::move(entry));
        chain_.emplace_back(listing.identity(), canonical);
        const bool entered =
            listing.opened() && onChain_.emplace(listing.identity(), chain_.size() - 1).second;
        for (WalkEntry& entry : entries) {
            switch (entry.kind) {
                case WalkEntry::Kind::File:
                    files_.push_back(std::move(entry.path));
                    break;
                case WalkEntry::Kind::Directory:
                    directory(entry.walked, entry.path);
                    break;
                case WalkEntry::Kind::Failed:
                    diagnostics_.warn(entry.walked, entry.message);
                    break;
            }
        }
        if (entered) onChain_.erase(listing.identity());
        chain_.pop_back();
    }

  private:
    std::vector<std::string>& files_;
    Diagnostics& diagnostics_;
    const WalkRules& rules_;
    std::vector<std::pair<FileIdentity, std::string>> chain_;  // from the root down
    // The chain's directories by identity: a loop is told by one look-up.
    std::unordered_map<FileIdentity, std::size_t, FileIdentityHash> onChain_;
};

}  // namespace

void collectFiles(const fs::path& root, std::vector<std::string>& files, Diagnostics& diagnostics,
                  const WalkRules& rules) {
    const WalkRoot start = resolveRoot(root);
    if (!start.ok) return diagnostics.warn(shownArgument(start.walked), start.message);
    // The globs compiled once, not for every name listed.
    WalkRules compiled = rules;
    compiled.compile();
    SequentialWalk(files, diagnostics, compiled).directory(start.walked, start.canonical);
}

}  // namespace trawler
