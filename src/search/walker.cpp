#include "search/walker.h"

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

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
// canonical already, which spares a status query per path component. Warnings
// name an entry by where it was met, its directory's canonical path and its
// name: the form the results use.
WalkEntry classify(const std::string& canonicalDir, const FileIdentity& dirIdentity,
                   const DirectoryReader::Entry& listed) {
    WalkEntry entry;
    entry.path = join(canonicalDir, listed.name);
    FileType type = listed.type;
    if (listed.hasInode) {
        entry.identity = {dirIdentity.device, listed.inode};
        entry.hasIdentity = true;
    }
    if (type == FileType::Unknown) {
        if (std::error_code error = fileType(entry.path, false, type, entry.identity)) {
            return failed(entry.path, error.message());
        }
        entry.hasIdentity = true;
    }
    if (type == FileType::Symlink) {
        if (std::error_code error = fileType(entry.path, true, type, entry.identity)) {
            return failed(entry.path, error.message());
        }
        entry.hasIdentity = true;
        std::string resolved;
        if (std::error_code error = canonicalPath(entry.path, resolved)) {
            return failed(entry.path, error.message());
        }
        entry.path = std::move(resolved);
        entry.linked = true;
    }
    if (type == FileType::Directory) {
        entry.kind = WalkEntry::Kind::Directory;
        // Where it was met: a link's own place, not where it leads.
        entry.walked = join(canonicalDir, listed.name);
    }
    entry.type = type;
    return entry;
}

}  // namespace

void appendName(std::string& path, std::string_view name) {
    // The system's own separator, so that on Windows every name stands behind
    // a backslash as in the paths canonical gives.
    constexpr char separator = fs::path::preferred_separator;
    if (path.empty() || (path.back() != '/' && path.back() != separator)) {
        path.push_back(separator);
    }
    path += name;
}

std::error_code canonicalPath(const std::string& path, std::string& canonical) {
#ifdef _WIN32
    // Boost's canonical asks the system about the plain path, which trims a
    // name ending in a dot or a space and stops at MAX_PATH; the handle's own
    // final path has neither limit, and spells the names as stored.
    return finalPath(path, canonical);
#else
    boost::system::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error) return error;
    canonical = resolved.make_preferred().string();
    return {};
#endif
}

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
                                   const OpenFrom* from)
    : walked_(walked), canonical_(canonical) {
    // A directory that cannot be read is named by its canonical path, as a file
    // would be; a loop by where it was met, since that is the link that closes it.
    auto fail = [this](std::string message, const std::string& subject) {
        failure_ = failed(subject, std::move(message));
        failed_ = true;
    };
    if (std::error_code error =
            from != nullptr ? reader_.openIn(from->dir, from->relative) : reader_.open(canonical)) {
        openError_ = error;
        fail(error.message(), canonical_);
        return;
    }
    if (std::error_code error = reader_.identity(identity_)) {
        fail(error.message(), canonical_);
        return;
    }
    if (std::string ancestor; isAncestor(identity_, ancestor)) {
        fail("file system loop: it is the directory " + ancestor + " again", walked_);
        return;
    }
    opened_ = true;
    shortReadEndsFile_ = parent != nullptr && parent->device == identity_.device
                             ? parent->shortReadEndsFile
                             : reader_.shortReadEndsFile();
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
    const std::error_code error = reader_.resume(canonical_);
    if (error) {
        open_ = false;
        failure_ = failed(canonical_, error.message());
        failed_ = true;
    }
    return error;
}

bool DirectoryListing::next(WalkEntry& entry) {
    if (open_) {
        DirectoryReader::Entry listed;
        std::error_code error;
        if (reader_.next(listed, error)) {
            entry = classify(canonical_, identity_, listed);
            return true;
        }
        open_ = false;
        // A listing that fails midway loses the rest of that directory only.
        if (error) {
            failure_ = failed(canonical_, error.message());
            failed_ = true;
        }
    }
    if (!failed_) return false;
    failed_ = false;
    entry = std::move(failure_);
    return true;
}

namespace {

class SequentialWalk {
  public:
    SequentialWalk(std::vector<std::string>& files, Diagnostics& diagnostics)
        : files_(files), diagnostics_(diagnostics) {}

    void directory(const std::string& walked, const std::string& canonical) {
        std::vector<WalkEntry> entries;
        DirectoryListing listing(walked, canonical,
                                 [this](const FileIdentity& id, std::string& ancestorPath) {
                                     for (const auto& [ancestor, path] : chain_) {
                                         if (ancestor == id) {
                                             ancestorPath = path;
                                             return true;
                                         }
                                     }
                                     return false;
                                 });
        for (WalkEntry entry; listing.next(entry);) entries.push_back(std::move(entry));
        chain_.emplace_back(listing.identity(), canonical);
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
        chain_.pop_back();
    }

  private:
    std::vector<std::string>& files_;
    Diagnostics& diagnostics_;
    std::vector<std::pair<FileIdentity, std::string>> chain_;  // from the root down
};

}  // namespace

void collectFiles(const fs::path& root, std::vector<std::string>& files, Diagnostics& diagnostics) {
    const WalkRoot start = resolveRoot(root);
    if (!start.ok) return diagnostics.warn(shownArgument(start.walked), start.message);
    SequentialWalk(files, diagnostics).directory(start.walked, start.canonical);
}

}  // namespace trawler
