// What "each file once" costs in memory per path written: reads NUL-ended
// paths from standard input, adds each to the set the writer keeps, and
// prints what the set holds and how much the process grew, per path.
//
//   find /usr -type f -print0 | build/bench/bench/path_set_bench [--strings]
//
// --strings keeps them in a std::unordered_set<std::string> instead, for
// comparison.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <unordered_set>

#include "search/engine/path_set.h"

namespace {

// Resident memory now, in bytes (Linux).
std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * 4096;
}

}  // namespace

int main(int argc, char** argv) {
    const bool strings = argc > 1 && std::string_view(argv[1]) == "--strings";
    trawler::PathSet set;
    std::unordered_set<std::string> plain;
    std::string path;
    std::size_t paths = 0;
    std::size_t textBytes = 0;
    const std::size_t before = residentBytes();
    while (std::getline(std::cin, path, '\0')) {
        const bool added = strings ? plain.insert(path).second : set.insert(path);
        if (!added) continue;
        ++paths;
        textBytes += path.size();
    }
    const std::size_t grown = residentBytes() - before;
    if (paths == 0) return 1;
    auto perPath = [paths](std::size_t bytes) {
        return static_cast<double>(bytes) / static_cast<double>(paths);
    };
    std::printf("%zu paths, %.1f bytes long on average\n", paths, perPath(textBytes));
    if (!strings) std::printf("set holds %.1f bytes a path\n", perPath(set.bytes()));
    std::printf("process grew %.1f bytes a path (%s)\n", perPath(grown),
                strings ? "std::unordered_set<std::string>" : "PathSet");
    return 0;
}
