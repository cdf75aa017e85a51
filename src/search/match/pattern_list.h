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

// One pattern per line of a pattern file, as grep reads one: lines end at LF,
// or at CR LF, as lists saved on Windows do; a final line end is not part of
// the last pattern, nor is a CR that ends the file. An empty line is an
// empty pattern; an empty file holds no pattern. A CR anywhere else is part
// of the pattern (one that ends in CR is given with --hex).
std::vector<std::string> splitPatternLines(std::string_view contents);

}  // namespace trawler
