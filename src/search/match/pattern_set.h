#pragma once

#include <string>
#include <vector>

namespace trawler {

// What one run searches for: a file matches when it contains any of the
// patterns. With ignoreCase, ASCII letters match either case; every other
// byte matches only itself. An empty pattern is in every file.
struct PatternSet {
    std::vector<std::string> patterns;
    bool ignoreCase = false;
};

}  // namespace trawler
