#include "search/match/pattern_list.h"

#include <algorithm>

namespace trawler {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool parseHexPattern(std::string_view text, std::string& bytes, std::string& error) {
    bytes.clear();
    int high = -1;  // the first digit of a byte, while its second is awaited
    for (const char c : text) {
        // Skipping a blank leaves high alone, so "4 D" still pairs into one byte.
        if (c == ' ' || c == '\t') continue;
        const int value = hexValue(c);
        if (value < 0) {
            error = "not a hex digit: '" + std::string(1, c) + "'";
            return false;
        }
        if (high < 0) {
            high = value;
        } else {
            // For "4D", high is 4 and value is 13, giving 4 << 4 | 13 = 77, the byte 0x4D.
            bytes.push_back(static_cast<char>(high << 4 | value));
            high = -1;
        }
    }
    if (high >= 0) {
        error = "odd number of hex digits";
        return false;
    }
    return true;
}

std::vector<std::string> splitPatternLines(std::string_view contents) {
    std::vector<std::string> lines;
    // One allocation for a list of thousands, not one per doubling.
    lines.reserve(static_cast<std::size_t>(std::count(contents.begin(), contents.end(), '\n')) + 1);
    while (!contents.empty()) {
        const std::size_t end = std::min(contents.find('\n'), contents.size());
        std::string_view line = contents.substr(0, end);
        // Before the LF, or at the end of the file, a CR belongs to the line end.
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        contents.remove_prefix(std::min(end + 1, contents.size()));
    }
    return lines;
}

}  // namespace trawler
