#pragma once

#include <string>

#include "search/system/platform.h"
#include "search/walker.h"

namespace trawler {

// The results file, recognised wherever the walk meets it: by identity, which
// also catches a hard link to it, or else by canonical name, for listings
// that give no inode. Listing marks it for the writer to scan at its turn;
// scanning catches it where only the opened file's identity tells.
struct OwnResults {
    FileIdentity identity;
    bool hasIdentity = false;
    std::string path;  // canonical, when it could be resolved

    bool is(const FileIdentity& other) const { return hasIdentity && identity == other; }
    bool is(const WalkEntry& listed) const {
        if (listed.hasIdentity && is(listed.identity)) return true;
        return !path.empty() && listed.path == path;
    }
    // Whether a listed file not told to be it may still be: a listing gives
    // the directory's device, which on overlayfs is not its files' own. Only
    // the opened file's identity then tells.
    bool mayBe(const WalkEntry& listed) const {
        return hasIdentity && listed.hasIdentity && listed.identity.inode == identity.inode;
    }
};

}  // namespace trawler
