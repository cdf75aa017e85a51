#pragma once

#include <optional>
#include <string>

#include "dist/wire.h"
#include "search/engine/own_results.h"
#include "search/match/pattern_set.h"
#include "search/output/diagnostics.h"
#include "search/walk_rules.h"

namespace trawler::dist {

// What every rank of a distributed search needs of the command line: the
// patterns, read once by rank 0, the walk rules, and where the results go.
struct SearchSetup {
    PatternSet patterns;
    WalkRules walk;
    std::string root;    // path text, as given
    std::string output;  // path text; empty for standard output or -q
    bool toStdout = false;
    bool quiet = false;
    bool nullSeparated = false;
    // Each canonical path once, at its first place in walk order: rank 0's
    // writer filters, so the other ranks need not know it.
    bool unique = false;
    // Known once the results file is open: how the walk tells it.
    OwnResults own;
};

// Reads the command line as the one-process trawler does, says what it
// refuses, and reads the pattern files. Returns the exit status when the run
// ends here (help, version, a usage error, an unreadable pattern file),
// having said why; none when the search is to go on.
std::optional<int> prepareSearch(int argc, char** argv, Diagnostics& diagnostics,
                                 SearchSetup& setup);

// What rank 0 tells the others: patterns, rules and the results file.
void writeSetup(WireWriter& out, const SearchSetup& setup);
SearchSetup readSetup(WireReader& in);

}  // namespace trawler::dist
