#pragma once

#include <string>
#include <string_view>

namespace trawler {

// Whether a name matches a shell-style glob: "*" any run of characters, "?"
// one character, "[...]" one character of a set ("[a-z]", negated by "[!...]"
// or "[^...]"), "\" takes the character after it literally; anything else
// stands for itself, case and all. A character is one UTF-8 sequence where the
// bytes make one (names are UTF-8 on Windows, and usually elsewhere), else one
// byte. "*" also matches a leading dot. A name holds no "/", so a glob with one
// matches no name. A "[" without its "]" stands for itself.
bool globMatches(std::string_view glob, std::string_view name);

// Why a glob can never be what its writer meant, or empty when it can be: one
// holding "/" matches no name, and a "[" without its "]" is almost always a
// set left open. For a usage error, before anything is searched.
std::string globError(std::string_view glob);

}  // namespace trawler
