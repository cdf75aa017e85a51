#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trawler {

// How many bytes of a command-line argument a message echoes.
inline constexpr std::size_t kShownArgumentBytes = 200;

// A command-line argument as a message echoes it: whole if short, else its
// first kShownArgumentBytes bytes, cut back to a character boundary of UTF-8,
// then "...". An argument of any length then still gives a readable line.
std::string shownArgument(std::string_view argument);

}  // namespace trawler
