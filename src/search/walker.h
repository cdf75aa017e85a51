#pragma once

#include <boost/filesystem/path.hpp>
#include <string>
#include <vector>

#include "search/diagnostics.h"

// Appends every entry below root that is not a directory, at any depth, as its
// canonical absolute path: depth-first, in the order the system enumerates each
// directory, following symbolic links (a file reached by two routes is listed
// twice). An entry that cannot be examined is warned about and skipped; a
// directory that is its own ancestor through a link is not entered again.
void collectFiles(const boost::filesystem::path& root, std::vector<std::string>& files,
                  Diagnostics& diagnostics);
