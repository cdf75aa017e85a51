#include "search/walker.h"

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "search/platform.h"

namespace fs = boost::filesystem;

namespace {

class TreeWalk {
public:
    TreeWalk(std::vector<std::string>& files, Diagnostics& diagnostics)
        : files_(files), diagnostics_(diagnostics) {}

    void directory(const fs::path& dir) {
        FileIdentity identity;
        if (std::error_code error = identify(dir.string(), identity)) {
            diagnostics_.warn(dir.string(), error);
            return;
        }
        for (const Ancestor& ancestor : chain_) {
            if (ancestor.identity == identity) {
                diagnostics_.warn(dir.string(), "file system loop: it is the directory " +
                                                     ancestor.path + " again");
                return;
            }
        }
        chain_.push_back({identity, dir.string()});

        boost::system::error_code error;
        fs::directory_iterator it(dir, error);
        if (error) warn(dir, error);
        for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
            entry(it->path());
        }
        // A listing that fails midway loses the rest of that directory only.
        if (error) warn(dir, error);
        chain_.pop_back();
    }

private:
    struct Ancestor {
        FileIdentity identity;
        std::string path;
    };

    void entry(const fs::path& path) {
        boost::system::error_code error;
        const fs::file_status status = fs::status(path, error);
        if (error) return warn(path, error);
        if (status.type() == fs::directory_file) return directory(path);
        // Anything else is listed: regular files, devices, FIFOs, sockets. A
        // dangling link is reported by canonical, which cannot resolve it.
        if (base_.empty()) {
            base_ = fs::current_path(error);
            if (error) return warn(path, error);
        }
        const fs::path resolved = fs::canonical(path, base_, error);
        if (error) return warn(path, error);
        files_.push_back(resolved.string());
    }

    void warn(const fs::path& path, const boost::system::error_code& error) {
        diagnostics_.warn(path.string(), error.message());
    }

    std::vector<std::string>& files_;
    Diagnostics& diagnostics_;
    std::vector<Ancestor> chain_;  // the directories from the root down to the current one
    fs::path base_;                // the working directory, which the tool never changes
};

}  // namespace

void collectFiles(const fs::path& root, std::vector<std::string>& files,
                  Diagnostics& diagnostics) {
    boost::system::error_code error;
    const fs::file_status status = fs::status(root, error);
    if (status.type() == fs::file_not_found) {
        // Nothing to search; said so, since a mistyped root would otherwise look
        // like a tree without matches.
        diagnostics.warn(root.string(), std::make_error_code(std::errc::no_such_file_or_directory));
        return;
    }
    if (error) return diagnostics.warn(root.string(), error.message());
    if (status.type() != fs::directory_file) {
        diagnostics.warn(root.string(), std::make_error_code(std::errc::not_a_directory));
        return;
    }
    TreeWalk(files, diagnostics).directory(root);
}
