#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trawler {

// Whether letters of another case match: names compare as the file system
// compares them (see Glob).
enum class GlobCase : std::uint8_t { Sensitive, Insensitive };

// A shell-style glob for names:
//   "*"        any run of characters, a leading dot included;
//   "?"        one character;
//   "[...]"    one character of a set ("[a-z]", negated by "[!...]" or
//              "[^...]"; a "]" first is a member);
//   "{a,b}"    any one of the alternatives, which may be empty ("{,x}") and
//              may nest ("{a,b{c,d}}");
//   "\"        takes the character after it literally, inside "[...]" too;
// anything else stands for itself. A character is one UTF-8 sequence where
// the bytes make one (names are UTF-8 on Windows, and usually elsewhere);
// any other byte is a character of its own that matches only itself, inside
// "[...]" as well. Insensitive, a letter matches its other case as NTFS
// compares names: code point by code point, each lower-case letter taken for
// its simple upper-case mapping, whatever the locale ("ß" is no "SS").
//
// Globs that globError refuses still match something defined: a "[", "{" or
// "}" without its other half stands for itself.
class Glob {
  public:
    // At most this many alternatives, all braces expanded.
    static constexpr std::size_t kMaxAlternatives = 1024;

    explicit Glob(std::string_view text, GlobCase letters = GlobCase::Sensitive);
    bool matches(std::string_view name) const;

  private:
    std::vector<std::string> alternatives_;  // braces expanded
    GlobCase letters_;
};

// Why the glob can match no name, or is likely a mistake: empty when it is a
// valid glob, else a short reason ("unbalanced '['", "a glob matches a name,
// never a path: it holds '/'").
std::string globError(std::string_view glob);

// The glob compiled and matched once, for a single question.
inline bool globMatches(std::string_view glob, std::string_view name,
                        GlobCase letters = GlobCase::Sensitive) {
    return Glob(glob, letters).matches(name);
}

}  // namespace trawler
