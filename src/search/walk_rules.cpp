/*
 * Judges directory entries by name alone: the rules' glob lists become one set of compiled globs,
 * and a name is tested against the lists for its kind.
 */
#include "search/walk_rules.h"

#include <algorithm>

namespace trawler {

struct CompiledGlobs {
    std::vector<Glob> excludeDirectories;
    std::vector<Glob> includeFiles;
    std::vector<Glob> excludeFiles;
};

namespace {

std::vector<Glob> compiledList(const std::vector<std::string>& globs, GlobCase letters) {
    std::vector<Glob> compiled;
    compiled.reserve(globs.size());
    for (const std::string& glob : globs) compiled.emplace_back(glob, letters);
    return compiled;
}

CompiledGlobs compiledGlobs(const WalkRules& rules) {
    // Filled in member order: all three lists have the same type, so a swap would still compile.
    return {compiledList(rules.excludeDirectories, rules.nameCase),
            compiledList(rules.includeFiles, rules.nameCase),
            compiledList(rules.excludeFiles, rules.nameCase)};
}

bool anyMatches(const std::vector<Glob>& globs, std::string_view name) {
    return std::any_of(globs.begin(), globs.end(),
                       [name](const Glob& glob) { return glob.matches(name); });
}

bool admits(const CompiledGlobs& globs, bool directory, std::string_view name) {
    if (directory) return !anyMatches(globs.excludeDirectories, name);
    // An empty include list has to be skipped: anyMatches() is false for it, and every file would
    // be refused.
    if (!globs.includeFiles.empty() && !anyMatches(globs.includeFiles, name)) return false;
    return !anyMatches(globs.excludeFiles, name);
}

}  // namespace

void WalkRules::compile() {
    // A snapshot: later changes to the lists or nameCase go unseen until this runs again.
    compiled = std::make_shared<const CompiledGlobs>(compiledGlobs(*this));
}

bool WalkRules::admitsName(bool directory, std::string_view name) const {
    if (compiled) return admits(*compiled, directory, name);
    return admits(compiledGlobs(*this), directory, name);
}

}  // namespace trawler
