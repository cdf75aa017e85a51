#pragma once

#include <string>
#include <string_view>

namespace trawler {

// Path text at the edges of the tool: as the command line gives it, and as
// results and messages show it. On Windows the tool's own path text is UTF-8
// while the user's side is the ANSI code page; elsewhere both are the same bytes.

// Path text as shown to the user: on Windows in the ANSI code page with '?'
// for each character it lacks (never a best-fit look-alike), and exact set to
// false when that does not name the file exactly; elsewhere the text itself. The view is of
// pathText or of room.
std::string_view displayPath(std::string_view pathText, std::string& room, bool& exact);

// The warning for a result whose name displayPath cannot show exactly.
inline constexpr std::string_view kInexactPathWarning =
    "name cannot be shown exactly in the ANSI code page";

// A path argument as path text: on Windows without the long-form prefix (the
// arguments reach the tool as typed, see main).
std::string pathFromArgument(const std::string& argument);

// Has Boost.Filesystem's narrow paths take path text; once, at start.
void usePathText();

}  // namespace trawler
