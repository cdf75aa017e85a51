#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trawler {

// The settings of one run, read from the command line. Options are rows of one
// table (see options()): each names its spellings, the field it sets and its
// help line. Spellings without "--" (-p, -s, -q) are taken only whole, and one
// that wants a value takes the next argument, whatever it looks like. Long
// spellings (--null) take a value as "--name=value" or as the next argument.
// A later occurrence of an option overrides an earlier one; a list option
// (-e, -f, --hex, the walk rules' globs) keeps each. Arguments that are
// neither an option nor a value are ignored, and recorded so that the caller
// can say so; a value that cannot be used, or one given to a rule that takes
// none, is a usage error instead, since a rule left out would widen the
// search unseen.
class SearchOptions {
  public:
    // What the command line asks for: a search, or only the help or the version.
    enum class Request { search, help, version };

    // An argument that was ignored, and why.
    struct Ignored {
        std::string argument;
        std::string reason;
    };

    // Where an option's value goes: a string (the last one given wins), a
    // list (each one given is kept, in order), a count (decimal digits within
    // 32 bits, else a usage error; the last one given wins) or a switch, which
    // takes no value.
    using Field =
        std::variant<std::string SearchOptions::*, std::vector<std::string> SearchOptions::*,
                     std::optional<std::uint32_t> SearchOptions::*, bool SearchOptions::*>;

    // One option of the grammar.
    struct Option {
        // Its spellings, separated by spaces, as --help shows them: "-s -is", "-q --quiet".
        std::string_view names;
        // What --help calls the value ("<path>", "GLOB"); empty for a switch.
        std::string_view value;
        Field field;
        // Its line in --help; a line end continues it below.
        std::string_view help;
        // A switch that narrows the search: a value given to it is a usage
        // error, not an argument ignored, since the run would otherwise be
        // wider than asked.
        bool narrows = false;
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
    // Patterns besides -is and -i, in command-line order: -e's, -f's files
    // (one pattern a line), --hex's digits (unchecked here).
    std::vector<std::string> expressions;
    std::vector<std::string> patternFiles;
    std::vector<std::string> hexPatterns;
    bool ignoreCase = false;
    // The walk rules; the globs in command-line order.
    std::vector<std::string> excludeDirectories;  // "--exclude-dir", repeatable
    std::vector<std::string> includeFiles;        // "--include", repeatable
    std::vector<std::string> excludeFiles;        // "--exclude", repeatable
    bool oneFileSystem = false;                   // "--one-file-system"
    bool noFollow = false;                        // "--no-follow"
    std::optional<std::uint32_t> maxDepth;        // "--max-depth", the last one given
    // Why the command line cannot be run as given (a usage error), or empty.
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
