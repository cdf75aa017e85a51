#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/search_options.h"
#include "search/search_plan.h"

namespace trawler {

// A line for standard error: "trawler: <subject>: <reason>" (no reason:
// "trawler: <subject>").
struct Message {
    std::string subject;
    std::string reason;
};

// What a command line comes to: a plan to run, with the warnings to give
// before it, or the one usage error that ends the run, status 2, before any
// file is created, truncated or replaced.
struct Planned {
    std::optional<SearchPlan> plan;
    std::vector<Message> warnings;  // with a plan only
    Message refusal;                // without one
};

// Turns the parsed options (a search, not help or version) into a plan. It
// reads the pattern files and looks at every path named, and writes nothing.
// Refused, besides the usage errors parsing found: two of -o, --index, -i
// and each -f naming one file (by identity, so a hard link or another
// spelling counts; -i and -o may, as the pattern is read before the results
// file is truncated), an --index that names something other than a trawler
// index, --build-index without --index, an empty -o, a pattern file that
// cannot be read, and a path the arguments' code page cannot hold.
Planned planSearch(const SearchOptions& options);

}  // namespace trawler
