#include "search/output/message_text.h"

namespace trawler {

std::string shownArgument(std::string_view argument) {
    if (argument.size() <= kShownArgumentBytes) return std::string(argument);
    std::size_t cut = kShownArgumentBytes;
    // Back over continuation bytes (10xxxxxx) to the start of the character
    // the cut falls in: at most three, since no character is longer than four.
    for (int back = 0; back < 3 && cut > 0; ++back) {
        if ((static_cast<unsigned char>(argument[cut]) & 0xC0) != 0x80) break;
        --cut;
    }
    if ((static_cast<unsigned char>(argument[cut]) & 0xC0) == 0x80) cut = kShownArgumentBytes;
    return std::string(argument.substr(0, cut)) + "...";
}

}  // namespace trawler
