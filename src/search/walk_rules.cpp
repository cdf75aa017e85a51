/*
 * Judges an entry by its name alone, trying the globs of a list until one matches.
 */
#include "search/walk_rules.h"

#include <algorithm>

#include "search/match/glob.h"

namespace trawler {

namespace {

bool anyMatches(const std::vector<std::string>& globs, std::string_view name) {
    return std::any_of(globs.begin(), globs.end(),
                       [name](const std::string& glob) { return globMatches(glob, name); });
}

}  // namespace

bool WalkRules::admitsName(bool directory, std::string_view name) const {
    if (directory) return !anyMatches(excludeDirectories, name);
    // anyMatches is false for an empty list, so without the empty() test a walk given no
    // includeFiles would reject every file.
    if (!includeFiles.empty() && !anyMatches(includeFiles, name)) return false;
    return !anyMatches(excludeFiles, name);
}

}  // namespace trawler
