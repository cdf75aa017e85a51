/*
 * Hands each call straight to the platform layer, so users of path_display.h need not include the
 * platform header.
 */
#include "search/output/path_display.h"

#include "search/system/platform.h"

namespace trawler {

std::string_view displayPath(std::string_view pathText, std::string& room, bool& exact) {
    return shownPath(pathText, room, exact);
}

std::string pathFromArgument(const std::string& argument) { return pathTextFromArgument(argument); }

void usePathText() { usePathTextInBoost(); }

}  // namespace trawler
