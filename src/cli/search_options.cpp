/*
 * Turns an argument vector into the fields of SearchOptions and builds the --help text, both
 * driven by one table of options. The constructor runs parse(), which matches each argument
 * against the table's spellings and stores its value through the member pointer in the matching
 * row. What cannot be stored ends up in usageError, in request or in the ignored list, so parsing
 * reports trouble through fields rather than by throwing errors of its own. helpText() walks the
 * same table, which keeps the help in step with what is accepted.
 */
#include "cli/search_options.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace trawler {

namespace {

using Option = SearchOptions::Option;

// One row per option: a new option is one more row, and --help lists it.
const Option kOptions[] = {
    {"-p", "<path>", &SearchOptions::path, "directory to search (default ./)"},
    {"-s -is", "<string>", &SearchOptions::inputString,
     "the pattern; empty (the default) is in every file"},
    {"-i", "<input file>", &SearchOptions::inputFile,
     "a file whose whole contents are the pattern, used when\nno string is given"},
    {"-e", "<pattern>", &SearchOptions::expressions, "a pattern, besides any other (repeatable)"},
    {"-f", "<file>", &SearchOptions::patternFiles,
     "patterns, one a line; a final line end ends the last\n"
     "one, an empty line is the empty pattern (repeatable)"},
    {"--hex", "<hex>", &SearchOptions::hexPatterns,
     "a pattern as hex digits, spaces allowed: --hex='4d 5a'\n(repeatable)"},
    {"--ignore-case", "", &SearchOptions::ignoreCase,
     "ASCII letters match either case, in every pattern"},
    {"-o", "<output file>", &SearchOptions::outputFile,
     "the results file, created or truncated (default\n"
     "results.txt); - writes the results to standard output"},
    {"-m", "<mask>", &SearchOptions::mask, "recorded; nothing is filtered by it (default *.*)"},
    {"-q --quiet", "", &SearchOptions::quiet,
     "write no results and stop at the first match; the exit\n"
     "status says: 0 found, 1 not found, 2 an error"},
    {"--null", "", &SearchOptions::nullSeparated,
     "end each path with a NUL byte instead of a line end, and\nleave the count line out"},
    {"--index", "FILE", &SearchOptions::indexFile,
     "skip files FILE proves cannot match, and keep FILE up to\n"
     "date; the results are the same as without it"},
    {"--build-index", "", &SearchOptions::buildIndex,
     "with --index: build or refresh FILE, without searching"},
    {"--exclude-dir", "GLOB", &SearchOptions::excludeDirectories,
     "directories whose name matches are not entered"},
    {"--include", "GLOB", &SearchOptions::includeFiles, "only files whose name matches are read"},
    {"--exclude", "GLOB", &SearchOptions::excludeFiles, "files whose name matches are not read"},
    {"--one-file-system", "", &SearchOptions::oneFileSystem,
     "directories on another file system are not entered", true},
    {"--no-follow", "", &SearchOptions::noFollow, "symbolic links are neither entered nor read",
     true},
    {"--max-depth", "N", &SearchOptions::maxDepth,
     "files more than N levels below <path> are not read\n(1: its own files; 0: none)"},
};

// Compared whole, so "--help=x" is no help request and is recorded as ignored.
bool isHelp(std::string_view arg) {
    return arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?";
}

// The length test keeps a bare "--" from counting as a long option.
bool isLong(std::string_view spelling) { return spelling.size() > 2 && spelling.starts_with("--"); }

// Calls visit with each spelling of an option until it returns true.
template <typename Visit>
bool anySpelling(std::string_view names, Visit visit) {
    while (!names.empty()) {
        const std::size_t end = names.find(' ');
        if (visit(names.substr(0, end))) return true;
        // The last spelling has no space after it; without this break, end + 1 would wrap to 0,
        // nothing would be removed and the loop would never end.
        if (end == std::string_view::npos) break;
        names.remove_prefix(end + 1);
    }
    return false;
}

// An argument read as an option: which one, by which spelling, and a value
// given as "--name=value".
struct Spelt {
    // Null when no row matches.
    const Option* option = nullptr;
    std::string_view name;
    // Empty optional and empty text differ: "--index" has no attached value, while "--index=" has
    // one that is the empty string.
    std::optional<std::string_view> attached;
};

// Splits a long argument at its first '=' and looks the name up row by row; the first matching row
// wins. The views in the result point into the argument, so they live only as long as it does.
Spelt spelt(std::span<const Option> grammar, std::string_view arg) {
    Spelt found;
    std::string_view name = arg;
    if (isLong(arg)) {
        if (const std::size_t equals = arg.find('='); equals != std::string_view::npos) {
            name = arg.substr(0, equals);
            // Later '=' signs stay in the value: "--include=a=b" gives the name "--include" and
            // the value "a=b".
            found.attached = arg.substr(equals + 1);
        }
    }
    for (const Option& option : grammar) {
        if (anySpelling(option.names, [&](std::string_view spelling) {
                // Short spellings are whole words: "-px" is no "-p".
                return spelling == (isLong(spelling) ? name : arg);
            })) {
            found.option = &option;
            found.name = isLong(name) ? name : arg;
            return found;
        }
    }
    // With no option matched, the text after '=' is nobody's value: "--foo=1" is an unknown
    // argument as a whole.
    found.attached.reset();
    return found;
}

bool isSwitch(const Option& option) {
    return std::holds_alternative<bool SearchOptions::*>(option.field);
}

// A number of levels: decimal digits only, within 32 bits.
std::optional<std::uint32_t> levels(std::string_view text) {
    // 4294967295 has ten digits, so longer text is refused, leading zeros included. Ten digits
    // give at most 9999999999, which cannot overflow the 64-bit sum below.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Ten digits can still exceed 32 bits: 4294967296 is refused here, not wrapped to 0.
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

SearchOptions::SearchOptions(std::int32_t count, const char* const* vector)
    : SearchOptions(count, vector, kOptions) {}

SearchOptions::SearchOptions(std::int32_t count, const char* const* vector,
                             std::span<const Option> grammar)
    : argv(vector), argc(count), grammar_(grammar) {
    // Runs in the body, after the default member values are in place, so that parsed values
    // replace the defaults and not the reverse.
    parse();
}

std::span<const SearchOptions::Option> SearchOptions::options() { return kOptions; }

// Walks the arguments once, left to right. It resets no field first, so a second call would append
// to the lists and to ignored again.
int SearchOptions::parse() {
    // The first usage error is the one said.
    auto refuse = [this](std::string why) {
        if (usageError.empty()) usageError = std::move(why);
    };
    auto assign = [&](const Spelt& found, std::string_view value) {
        const Option& option = *found.option;
        if (const auto* text = std::get_if<std::string SearchOptions::*>(&option.field)) {
            this->** text = value;
        } else if (const auto* list =
                       std::get_if<std::vector<std::string> SearchOptions::*>(&option.field)) {
            (this->**list).emplace_back(value);
        } else if (const auto* count =
                       std::get_if<std::optional<std::uint32_t> SearchOptions::*>(&option.field)) {
            if (const std::optional<std::uint32_t> number = levels(value)) {
                // Reached only with a valid number; a refused one leaves the earlier value and
                // sets usageError.
                this->** count = number;
            } else {
                refuse(std::string(found.name) + ": '" + std::string(value) +
                       "' is not a number of levels (0 to 4294967295)");
            }
        }
    };
    // Element 0 is examined like the rest; the last element can only be a value.
    for (std::int32_t i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const Spelt found = spelt(grammar_, arg);
        const char* reason = "not an option";
        if (found.option != nullptr) {
            const Option& option = *found.option;
            if (isSwitch(option)) {
                if (!found.attached) {
                    // std::get cannot throw here, as isSwitch() has just checked which alternative
                    // the row holds.
                    this->*std::get<bool SearchOptions::*>(option.field) = true;
                    continue;
                }
                if (option.narrows) {
                    refuse(std::string(found.name) + ": takes no value");
                    continue;
                }
                reason = "this option takes no value";
            } else if (found.attached) {
                // An attached value needs no following element, so "--index=x" works even as the
                // last argument.
                assign(found, *found.attached);
                continue;
            } else if (i + 1 < argc) {
                // "-p -q" therefore sets path to "-q" and leaves quiet off.
                assign(found, argv[i + 1]);
                ++i;  // the value is never examined as an option
                continue;
            } else {
                reason = "no value follows it";
            }
        }
        // Comes after the option handling, so an option in element 0 still takes effect; only the
        // help check and the recording are skipped.
        if (i == 0) continue;  // the program's own name
        if (found.option == nullptr && (isHelp(arg) || arg == "--version")) {
            // The first request stands; a later one is dropped without being recorded as ignored.
            if (request == Request::search) {
                request = arg == "--version" ? Request::version : Request::help;
            }
        } else {
            ignored.push_back({std::string(arg), reason});
        }
    }
    return 0;
}

std::string helpText() {
    constexpr std::size_t kColumn = 21;  // where each option's text begins
    std::string text = kUsage;
    text +=
        "\n"
        "Writes the path of every file below <path> that contains the pattern (any of\n"
        "the patterns, when several are given) to the results file, one per line,\n"
        "then \"Found: N\".\n"
        "\n";
    // Appends one entry, with its text starting at kColumn.
    auto line = [&](const std::string& label, std::string_view help) {
        text += "  " + label;
        // Keeps at least two spaces between label and text. "-p <path>" has 9 characters and gets
        // 10 spaces, reaching column 21; "--exclude-dir=GLOB" has 18, so its text moves to the
        // next line.
        if (label.size() + 2 < kColumn - 1) {
            text.append(kColumn - 2 - label.size(), ' ');
        } else {
            text += "\n" + std::string(kColumn, ' ');
        }
        for (const char c : help) {
            text += c;
            if (c == '\n') text.append(kColumn, ' ');
        }
        text += '\n';
    };
    for (const Option& option : kOptions) {
        std::string label;
        std::string_view last;
        anySpelling(option.names, [&](std::string_view spelling) {
            if (!label.empty()) label += ", ";
            label += spelling;
            last = spelling;
            // False keeps the walk going, so every spelling is joined and last ends as the final
            // one.
            return false;
        });
        // The final spelling picks the separator: "-s, -is <string>" but "--index=FILE".
        if (!option.value.empty()) (label += isLong(last) ? "=" : " ") += option.value;
        line(label, option.help);
    }
    // These two have no row in the table, since parse() recognizes them itself, so they are listed
    // by hand.
    line("-h, --help", "print this help and exit");
    line("--version", "print the version and exit");
    text +=
        "\n"
        "A long option's value is given as --name=VALUE or as the next argument; a\n"
        "short option's value is always the next argument, whatever it looks like.\n"
        "The walk rules' globs match a name, never a path; each may be repeated.\n";
    return text;
}

}  // namespace trawler
