#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trawler {

// The textual forms patterns are given in, turned into their bytes.

// Hex digits, either case, with spaces and tabs allowed anywhere between
// them ("4d5a9000", "4D 5A 90 00"). False, with the reason in `error`, for
// any other character or an odd number of digits; `bytes` is then unspecified.
bool parseHexPattern(std::string_view text, std::string& bytes, std::string& error);

// One pattern per line of a pattern file: lines end at LF; a final line end
// is not part of the last pattern, and an empty line is an empty pattern.
// An empty file holds no pattern. A CR before the LF stays part of the line,
// as the bytes are searched for exactly.
std::vector<std::string> splitPatternLines(std::string_view contents);

}  // namespace trawler
