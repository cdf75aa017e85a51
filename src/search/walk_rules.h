#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/match/glob.h"
#include "search/system/platform.h"

namespace trawler {

struct CompiledGlobs;

// Which entries of a directory the walk takes; applied where a directory's
// entries are listed, by the engine and by collectFiles alike. The root itself
// is always searched: the rules are about what lies below it. Given none,
// every entry is taken, as the plain walk does.
struct WalkRules {
    // Directories whose name matches one of these are not entered.
    std::vector<std::string> excludeDirectories;
    // Where any is given, only files whose name matches one of these are read.
    std::vector<std::string> includeFiles;
    // Files whose name matches one of these are not read, included or not.
    std::vector<std::string> excludeFiles;
    // Directories on another file system (device, volume) than their parent's,
    // and so than the root's, are not entered.
    bool oneFileSystem = false;
    // Symbolic links (on Windows: links and junctions) are neither entered nor read.
    bool noFollow = false;
    // Files more levels below the root than this are not read (1: the root's
    // own files; 0: none); directories whose files would be are not listed.
    std::optional<std::uint32_t> maxDepth;
    // How names are held against the globs: as this system's file systems
    // tell names apart (on Windows a letter of either case is the same).
    GlobCase nameCase = namesIgnoreCase() ? GlobCase::Insensitive : GlobCase::Sensitive;
    // The globs compiled, set by compile() once the rules are settled (the
    // engine and collectFiles do); without, each name compiles them anew.
    std::shared_ptr<const CompiledGlobs> compiled;

    // Whether any rule is given: without, listing checks none.
    bool any() const {
        return !excludeDirectories.empty() || !includeFiles.empty() || !excludeFiles.empty() ||
               oneFileSystem || noFollow || maxDepth.has_value();
    }
    void compile();
    // Whether an entry of this name is taken, a directory or not; links by
    // their own name, not the name of what they lead to.
    bool admitsName(bool directory, std::string_view name) const;
    // Whether a directory this many levels below the root (0: the root) is
    // listed: whether its files are within the depth.
    bool listsAtDepth(std::uint32_t depth) const { return !maxDepth || depth < *maxDepth; }
};

}  // namespace trawler
