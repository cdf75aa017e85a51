/*
 * Chooses path conversion at compile time: Windows calls the platform helpers, elsewhere text
 * passes through unchanged.
 */
#include "search/output/path_display.h"

#include "search/system/platform.h"

namespace trawler {

std::string_view displayPath(std::string_view pathText, std::string& room, bool& exact) {
#ifdef _WIN32
    exact = showPath(pathText, room);
    // The returned view dangles once room is changed or destroyed.
    return room;
#else
    (void)room;
    exact = true;
    return pathText;
#endif
}

std::string pathFromArgument(const std::string& argument) {
#ifdef _WIN32
    return pathTextFromArgument(argument);
#else
    return argument;
#endif
}

void usePathText() {
#ifdef _WIN32
    usePathTextInBoost();
#endif
}

}  // namespace trawler
