#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trawler {

// The settings of one run, read from the command line. Each option takes the
// next argument as its value, whatever it looks like; a later occurrence of an
// option overrides an earlier one, except -e, -f and --hex, which add to a
// list (--hex also as --hex=HEX). --ignore-case takes no value. Arguments
// that are neither an option nor a value are ignored, and recorded so that
// the caller can say so.
class SearchOptions {
  public:
    // What the command line asks for: a search, or only the help or the version.
    enum class Request { search, help, version };

    // An argument that was ignored, and why.
    struct Ignored {
        std::string argument;
        std::string reason;
    };

    SearchOptions(std::int32_t argc, const char* const* argv);

    // Reads the argument vector into the fields; always returns 0.
    int parse();

    const char* const* argv;  // not owned
    std::int32_t argc;
    std::string path = "./";
    std::string mask = "*.*";  // recorded only: nothing filters by it
    std::string inputFile;
    std::string inputString;  // "-is", or "-s" as the usage text spells it
    std::string outputFile = "results.txt";
    // Patterns besides -is and -i, in command-line order: -e's, -f's files
    // (one pattern a line), --hex's digits (unchecked here).
    std::vector<std::string> expressions;
    std::vector<std::string> patternFiles;
    std::vector<std::string> hexPatterns;
    bool ignoreCase = false;
    // The walk rules, each given as "--name=value" or "--name value"; the
    // globs in command-line order.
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
};

// The usage text printed when the tool is started without arguments.
inline constexpr const char* kUsage =
    "Usage: tw.exe -p <path> -m <mask> -i <input file> -s <input string> -o <output file>\n";

// What --help prints: the usage line, then the options.
inline constexpr const char* kHelp =
    "Usage: tw.exe -p <path> -m <mask> -i <input file> -s <input string> -o <output file>\n"
    "\n"
    "Writes the path of every file below <path> that contains the pattern (any of\n"
    "the patterns, when several are given) to the results file, one per line,\n"
    "then \"Found: N\".\n"
    "\n"
    "  -p <path>          directory to search (default ./)\n"
    "  -s, -is <string>   the pattern; empty (the default) is in every file\n"
    "  -i <input file>    a file whose whole contents are the pattern, used when\n"
    "                     no string is given\n"
    "  -e <pattern>       a pattern, besides any other (repeatable)\n"
    "  -f <file>          patterns, one a line; a final line end ends the last one,\n"
    "                     an empty line is the empty pattern (repeatable)\n"
    "  --hex=<hex>        a pattern as hex digits, spaces allowed: --hex='4d 5a'\n"
    "                     (repeatable)\n"
    "  --ignore-case      ASCII letters match either case, in every pattern\n"
    "  -o <output file>   the results file, created or truncated (default results.txt)\n"
    "  -m <mask>          recorded; nothing is filtered by it (default *.*)\n"
    "  --index=FILE       skip files FILE proves cannot match, and keep FILE up to\n"
    "                     date; the results are the same as without it\n"
    "  --build-index      with --index: build or refresh FILE, without searching\n"
    "\n"
    "Walk rules (globs match a name, never a path; each may be repeated):\n"
    "  --exclude-dir=GLOB   directories whose name matches are not entered\n"
    "  --include=GLOB       only files whose name matches are read\n"
    "  --exclude=GLOB       files whose name matches are not read\n"
    "  --one-file-system    directories on another file system are not entered\n"
    "  --no-follow          symbolic links are neither entered nor read\n"
    "  --max-depth=N        files more than N levels below <path> are not read\n"
    "                       (1: its own files; 0: none)\n"
    "\n"
    "  -h, --help         print this help and exit\n"
    "  --version          print the version and exit\n";

}  // namespace trawler
