#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "search/walk_rules.h"

namespace trawler {

// The settings of one run, read from the command line. Options are rows of one
// table (see options()): each names its spellings, the field it sets (of the
// record, or of one of its parts, such as the walk rules, which go to the
// engine as they are), the check of its value and its help line. Spellings
// without "--" (-p, -s, -q) are taken only whole, and one that wants a value
// takes the next argument, whatever it looks like. Long spellings (--null)
// take a value as "--name=value" or as the next argument. A later
// occurrence of an option overrides an earlier one; a list option (-e, -f,
// --hex, the walk rules' globs) keeps each. Single-dash words and bare words
// that are neither an option nor a value are ignored, and recorded so that
// the caller can say so. Everything else that cannot be taken as given is a
// usage error, since a search other than the one asked would run unseen: a
// word starting with "--" that is no option, a long option given a value it
// does not take or lacking one, a value its check refuses.
class SearchOptions {
  public:
    // What the command line asks for: a search, or only the help or the version.
    enum class Request { search, help, version };

    // An argument that was ignored, and why.
    struct Ignored {
        std::string argument;
        std::string reason;
    };

    // Where an option's value goes, reached from the record: a string (the
    // last one given wins), a list (each one given is kept, in order), a
    // count (decimal digits within 32 bits, else a usage error; the last one
    // given wins) or a switch, which takes no value.
    template <typename T>
    using Target = T& (*)(SearchOptions&);
    using Field = std::variant<Target<std::string>, Target<std::vector<std::string>>,
                               Target<std::optional<std::uint32_t>>, Target<bool>>;
    // The targets of the table: a field of the record, or a field of one of its parts.
    template <auto field>
    static auto& at(SearchOptions& options) {
        return options.*field;
    }
    template <auto part, auto field>
    static auto& in(SearchOptions& options) {
        return (options.*part).*field;
    }

    // One option of the grammar.
    struct Option {
        // Its spellings, separated by spaces, as --help shows them: "-s -is", "-q --quiet".
        std::string_view names;
        // What --help calls the value ("<path>", "GLOB"); empty for a switch.
        std::string_view value;
        Field field;
        // Its line in --help; a line end continues it below.
        std::string_view help;
        // Why a value cannot be used (a usage error), or empty when it can;
        // none: every value can.
        std::string (*check)(std::string_view value) = nullptr;
    };

    SearchOptions(std::int32_t argc, const char* const* argv);
    // The same with a grammar of the caller's, for tests of the grammar's rules.
    SearchOptions(std::int32_t argc, const char* const* argv, std::span<const Option> grammar);

    // Reads the argument vector into the fields; always returns 0.
    int parse();

    // Every option, in the order --help lists them.
    static std::span<const Option> options();

    const char* const* argv;  // not owned
    std::int32_t argc;
    std::string path = "./";
    std::string mask = "*.*";  // recorded only: nothing filters by it
    std::string inputFile;
    std::string inputString;                 // "-is", or "-s" as the usage text spells it
    std::string outputFile = "results.txt";  // "-": standard output
    bool quiet = false;                      // no results at all: the exit status tells
    bool nullSeparated = false;              // each path ends in a NUL byte; no count line
    bool unique = false;                     // each canonical path once, counted once
    // Patterns besides -is and -i, in command-line order: -e's, -f's files
    // (one pattern a line), --hex's digits (checked as they are read).
    std::vector<std::string> expressions;
    std::vector<std::string> patternFiles;
    std::vector<std::string> hexPatterns;
    bool ignoreCase = false;
    // The walk rules, set by their rows as the engine takes them; the globs
    // in command-line order, each checked as it is read.
    WalkRules walk;
    // Why the command line cannot be run as given, as "<subject>: <reason>"
    // (the first usage error met), or empty.
    std::string usageError;
    // "--index=FILE" or "--index FILE": the index consulted and kept up to date.
    std::string indexFile;
    // "--build-index": only build or refresh the index, without searching.
    bool buildIndex = false;
    // The first "--help" (also "-h", "-?", "/?") or "--version" where an option may stand.
    Request request = Request::search;
    // In command-line order, from element 1 on: element 0 is the program's name.
    std::vector<Ignored> ignored;

  private:
    std::span<const Option> grammar_;
};

// The value of -o that names standard output.
inline constexpr std::string_view kStandardOutput = "-";

// The value of -m that asks for nothing.
inline constexpr std::string_view kDefaultMask = "*.*";

// The usage text printed when the tool is started without arguments.
inline constexpr const char* kUsage =
    "Usage: tw.exe -p <path> -m <mask> -i <input file> -s <input string> -o <output file>\n";

// What --help prints: the usage line, then a line or more for each option.
std::string helpText();

}  // namespace trawler
