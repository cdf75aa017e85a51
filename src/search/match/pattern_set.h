#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace trawler {

// What one run searches for: a file matches when it contains any of the
// patterns. With ignoreCase, ASCII letters match either case; every other
// byte matches only itself. An empty pattern is in every file.
struct PatternSet {
    std::vector<std::string> patterns;
    bool ignoreCase = false;

    // Whether every file matches, unread: some pattern is empty (none given
    // stands for the empty one).
    bool inEveryFile() const {
        return patterns.empty() || std::any_of(patterns.begin(), patterns.end(),
                                               [](const std::string& p) { return p.empty(); });
    }
};

}  // namespace trawler
