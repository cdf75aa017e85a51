#include "search/walker.h"

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

namespace fs = boost::filesystem;

namespace {

std::string join(const std::string& dir, const std::string& name) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path = dir;
    // The system's own separator, so that on Windows every name stands behind
    // a backslash as in the paths canonical gives.
    constexpr char separator = fs::path::preferred_separator;
    if (path.empty() || (path.back() != '/' && path.back() != separator)) {
        path.push_back(separator);
    }
    path += name;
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
// canonical already, which spares a status query per path component.
WalkEntry classify(const std::string& walkedDir, const std::string& canonicalDir,
                   const FileIdentity& dirIdentity, const DirectoryReader::Entry& listed) {
    WalkEntry entry;
    entry.path = join(canonicalDir, listed.name);
    FileType type = listed.type;
    if (listed.hasInode) {
        entry.identity = {dirIdentity.device, listed.inode};
        entry.hasIdentity = true;
    }
    if (type == FileType::Unknown) {
        if (std::error_code error = fileType(entry.path, false, type, entry.identity)) {
            return failed(join(walkedDir, listed.name), error.message());
        }
        entry.hasIdentity = true;
    }
    if (type == FileType::Symlink) {
        if (std::error_code error = fileType(entry.path, true, type, entry.identity)) {
            return failed(join(walkedDir, listed.name), error.message());
        }
        entry.hasIdentity = true;
        boost::system::error_code error;
        fs::path resolved = fs::canonical(entry.path, error);
        if (error) return failed(join(walkedDir, listed.name), error.message());
        entry.path = resolved.make_preferred().string();
    }
    if (type == FileType::Directory) {
        entry.kind = WalkEntry::Kind::Directory;
        entry.walked = join(walkedDir, listed.name);
    }
    entry.type = type;
    return entry;
}

}  // namespace

WalkRoot resolveRoot(const fs::path& root) {
    WalkRoot result;
    result.walked = root.string();
    boost::system::error_code error;
    const fs::file_status status = fs::status(root, error);
    if (status.type() == fs::file_not_found) {
        // Said, since a mistyped root would otherwise look like a tree without matches.
        result.message = std::make_error_code(std::errc::no_such_file_or_directory).message();
    } else if (error) {
        result.message = error.message();
    } else if (status.type() != fs::directory_file) {
        result.message = std::make_error_code(std::errc::not_a_directory).message();
    } else {
        fs::path canonical = fs::canonical(root, error);
        if (error) {
            result.message = error.message();
        } else {
            result.canonical = canonical.make_preferred().string();
            result.ok = true;
        }
    }
    return result;
}

void listDirectory(const std::string& walked, const std::string& canonical,
                   const AncestorLookup& isAncestor, FileIdentity& identity,
                   std::vector<WalkEntry>& entries) {
    DirectoryReader reader;
    if (std::error_code error = reader.open(canonical)) {
        entries.push_back(failed(walked, error.message()));
        return;
    }
    if (std::error_code error = reader.identity(identity)) {
        entries.push_back(failed(walked, error.message()));
        return;
    }
    if (const std::string* ancestor = isAncestor(identity)) {
        entries.push_back(
            failed(walked, "file system loop: it is the directory " + *ancestor + " again"));
        return;
    }
    DirectoryReader::Entry listed;
    std::error_code error;
    while (reader.next(listed, error)) {
        entries.push_back(classify(walked, canonical, identity, listed));
    }
    // A listing that fails midway loses the rest of that directory only.
    if (error) entries.push_back(failed(walked, error.message()));
}

namespace {

class SequentialWalk {
  public:
    SequentialWalk(std::vector<std::string>& files, Diagnostics& diagnostics)
        : files_(files), diagnostics_(diagnostics) {}

    void directory(const std::string& walked, const std::string& canonical) {
        std::vector<WalkEntry> entries;
        FileIdentity identity;
        listDirectory(
            walked, canonical,
            [this](const FileIdentity& id) -> const std::string* {
                for (const auto& [ancestor, path] : chain_) {
                    if (ancestor == id) return &path;
                }
                return nullptr;
            },
            identity, entries);
        chain_.emplace_back(identity, walked);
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
    if (!start.ok) return diagnostics.warn(start.walked, start.message);
    SequentialWalk(files, diagnostics).directory(start.walked, start.canonical);
}
