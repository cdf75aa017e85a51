/*
 * Fills a SearchOptions from the command line by matching arguments against a table of options,
 * and builds the help text from that same table. The constructor runs parse(), which has spelt()
 * find the row and any attached value, then writes through the accessor stored in that row, so
 * parsing needs no code per option. Bad usage is not thrown: the first error stays in usageError,
 * words without effect go to ignored, and a call for help or version sets request. The caller must
 * look at these after construction, as run() and planSearch() do.
 */
#include "cli/search_options.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "search/match/glob.h"
#include "search/match/pattern_list.h"
#include "search/output/message_text.h"

namespace trawler {

namespace {

using Option = SearchOptions::Option;

// A value for --hex: hex digits that give at least one byte.
std::string hexError(std::string_view value) {
    // The decoded bytes are dropped, as only the verdict counts here. The option keeps the hex
    // text, and planSearch() decodes it again without looking at the result, relying on this
    // check.
    std::string bytes;
    std::string reason;
    if (!parseHexPattern(value, bytes, reason)) return reason;
    // Without this, a value that decodes to nothing would join the list as the empty pattern,
    // which is in every file.
    if (bytes.empty()) return "no hex digits (the empty pattern is -is '')";
    return {};
}

// A pointer to the accessor that, called with a SearchOptions, yields a reference to the field.
// Its type also tells parse() how to store a value.
template <auto field>
constexpr auto kAt = &SearchOptions::at<field>;
// The same for a field inside the walk member, reached in two steps.
template <auto field>
constexpr auto kWalk = &SearchOptions::in<&SearchOptions::walk, field>;

// One row per option: a new option is one more row, and --help lists it.
const Option kOptions[] = {
    {"-p", "<path>", kAt<&SearchOptions::path>, "directory to search (default ./)"},
    {"-s -is", "<string>", kAt<&SearchOptions::inputString>,
     "the pattern; empty (the default) is in every file"},
    {"-i", "<input file>", kAt<&SearchOptions::inputFile>,
     "a file whose whole contents are the pattern, used when\nno string is given"},
    {"-e", "<pattern>", kAt<&SearchOptions::expressions>,
     "a pattern, besides any other (repeatable)"},
    {"-f", "<file>", kAt<&SearchOptions::patternFiles>,
     "patterns, one a line (LF or CR LF ends one); an empty\n"
     "line is the empty pattern, a file without lines adds\n"
     "none (repeatable)"},
    {"--hex", "<hex>", kAt<&SearchOptions::hexPatterns>,
     "a pattern as hex digits, spaces allowed: --hex='4d 5a'\n(repeatable)", hexError},
    {"--ignore-case", "", kAt<&SearchOptions::ignoreCase>,
     "ASCII letters match either case, in every pattern"},
    {"-o", "<output file>", kAt<&SearchOptions::outputFile>,
     "the results file, created or truncated (default\n"
     "results.txt); - writes the results to standard output"},
    {"-m", "<mask>", kAt<&SearchOptions::mask>,
     "recorded; nothing is filtered by it (default *.*)"},
    {"-q --quiet", "", kAt<&SearchOptions::quiet>,
     "write no results and stop at the first match; the exit\n"
     "status says (see below)"},
    {"--null", "", kAt<&SearchOptions::nullSeparated>,
     "end each path with a NUL byte instead of a line end, and\nleave the count line out"},
    {"--unique", "", kAt<&SearchOptions::unique>,
     "list each file once, at its first route in the walk, and\n"
     "count files, not routes (links give a file more routes)"},
    {"--index", "FILE", kAt<&SearchOptions::indexFile>,
     "skip files FILE proves cannot match, and keep FILE up to\n"
     "date; the results are the same as without it"},
    {"--build-index", "", kAt<&SearchOptions::buildIndex>,
     "with --index: build or refresh FILE, without searching"},
    {"--exclude-dir", "GLOB", kWalk<&WalkRules::excludeDirectories>,
     "directories whose name matches are not entered", globError},
    {"--include", "GLOB", kWalk<&WalkRules::includeFiles>, "only files whose name matches are read",
     globError},
    {"--exclude", "GLOB", kWalk<&WalkRules::excludeFiles>, "files whose name matches are not read",
     globError},
    {"--one-file-system", "", kWalk<&WalkRules::oneFileSystem>,
     "directories on another file system are not entered"},
    {"--no-follow", "", kWalk<&WalkRules::noFollow>, "symbolic links are neither entered nor read"},
    {"--max-depth", "N", kWalk<&WalkRules::maxDepth>,
     "files more than N levels below <path> are not read\n(1: its own files; 0: none)"},
};

// Compared with the whole argument, and asked by parse() only once no row of the grammar has
// matched.
bool isHelp(std::string_view arg) {
    return arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?";
}

// A bare "--" is not long, so it is never split at '='; parse() ends up refusing it as an unknown
// option.
bool isLong(std::string_view spelling) { return spelling.size() > 2 && spelling.starts_with("--"); }

// Calls visit with each spelling of an option until it returns true.
template <typename Visit>
bool anySpelling(std::string_view names, Visit visit) {
    while (!names.empty()) {
        const std::size_t end = names.find(' ');
        if (visit(names.substr(0, end))) return true;
        // Needed before the next line: npos + 1 wraps to 0, so nothing would be removed and the
        // last spelling would be visited forever.
        if (end == std::string_view::npos) break;
        names.remove_prefix(end + 1);
    }
    return false;
}

// An argument read as an option: which one, by which spelling, and a value
// given as "--name=value".
struct Spelt {
    // Null when no row matches; otherwise it points into the grammar, and the views below point
    // into the argument's own text.
    const Option* option = nullptr;
    std::string_view name;
    // Empty differs from absent: "--index=" attaches an empty value, and the next argument is then
    // not taken as one.
    std::optional<std::string_view> attached;
};

// Splits a long argument at its first '=', so "--include=a=b" is read as "--include" with the
// value "a=b". The first row with a matching spelling wins.
Spelt spelt(std::span<const Option> grammar, std::string_view arg) {
    Spelt found;
    std::string_view name = arg;
    if (isLong(arg)) {
        if (const std::size_t equals = arg.find('='); equals != std::string_view::npos) {
            name = arg.substr(0, equals);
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
    // An unmatched argument is handled whole by the caller, so the split made above is undone.
    found.attached.reset();
    return found;
}

// The type of the target field decides, not the value text shown in the help.
bool isSwitch(const Option& option) {
    return std::holds_alternative<SearchOptions::Target<bool>>(option.field);
}

// A number of levels: decimal digits only, within 32 bits.
std::optional<std::uint32_t> levels(std::string_view text) {
    // Ten digits are enough for 4294967295, and even 9999999999 fits the 64-bit sum below, so it
    // cannot overflow. Leading zeros count towards the length.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Ten digits can still be too many levels: 4294967296 is refused here.
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

SearchOptions::SearchOptions(std::int32_t count, const char* const* vector)
    : SearchOptions(count, vector, kOptions) {}

SearchOptions::SearchOptions(std::int32_t count, const char* const* vector,
                             std::span<const Option> grammar)
    : argv(vector), argc(count), grammar_(grammar) {
    // Runs in the body, once the members are initialised, since it reads grammar_ and overwrites
    // the fields' defaults.
    parse();
}

// The built-in table, even for an object constructed with another grammar.
std::span<const SearchOptions::Option> SearchOptions::options() { return kOptions; }

// Goes through the arguments once, and carries on after a usage error. The result is always 0;
// errors are found in usageError.
int SearchOptions::parse() {
    // The first usage error is the one said.
    auto refuse = [this](std::string_view subject, std::string_view why) {
        if (usageError.empty()) usageError = shownArgument(subject) + ": " + std::string(why);
    };
    // Stores a value by the type of its field: a string or number replaces the earlier one, a list
    // grows. A value that is refused leaves the field as it was.
    auto assign = [&](const Spelt& found, std::string_view value) {
        const Option& option = *found.option;
        if (option.check != nullptr) {
            if (const std::string why = option.check(value); !why.empty()) {
                refuse(
                    std::string(found.name) + (isLong(found.name) ? "=" : " ") + std::string(value),
                    why);
                return;
            }
        }
        if (const auto* text = std::get_if<Target<std::string>>(&option.field)) {
            (*text)(*this) = value;
        } else if (const auto* list =
                       std::get_if<Target<std::vector<std::string>>>(&option.field)) {
            (*list)(*this).emplace_back(value);
        } else if (const auto* count =
                       std::get_if<Target<std::optional<std::uint32_t>>>(&option.field)) {
            if (const std::optional<std::uint32_t> number = levels(value)) {
                (*count)(*this) = number;
            } else {
                // Appended piece by piece: GCC 12 at -O3 takes "'" + std::string
                // for an overlapping copy (-Wrestrict, a known false report).
                std::string why(1, '\'');
                why.append(value).append("' is not a number of levels (0 to 4294967295)");
                refuse(found.name, why);
            }
        }
    };
    // Element 0 is examined like the rest; the last element can only be a value.
    for (std::int32_t i = 0; i < argc; ++i) {
        // Views the caller's text without copying it; what must last is copied into the fields.
        const std::string_view arg = argv[i];
        const Spelt found = spelt(grammar_, arg);
        const char* reason = "not an option";
        if (found.option != nullptr) {
            const Option& option = *found.option;
            if (isSwitch(option) && !found.attached) {
                std::get<Target<bool>>(option.field)(*this) = true;
                continue;
            }
            if (!isSwitch(option)) {
                if (found.attached) {
                    assign(found, *found.attached);
                    continue;
                }
                // Whatever comes next is the value: "-p --help" searches a directory named
                // "--help" and prints no help.
                if (i + 1 < argc) {
                    assign(found, argv[i + 1]);
                    ++i;  // the value is never examined as an option
                    continue;
                }
            }
            // What gets this far is a switch given a value, or an option that wants one as the
            // last argument.
            if (i == 0) continue;  // the program's own name
            if (isSwitch(option)) {
                refuse(found.name, "takes no value");
                continue;
            }
            // A long option's value cannot be missed; a short one's keeps
            // the rule of the tool's first command line: no effect.
            if (isLong(found.name)) {
                refuse(found.name, "needs a value");
                continue;
            }
            // A trailing "-o" goes on to the ignored list with this reason, and the output file
            // set so far stays.
            reason = "no value follows it";
        }
        if (i == 0) continue;  // the program's own name
        if (found.option == nullptr && (isHelp(arg) || arg == "--version")) {
            // The first request wins: "--version --help" prints the version.
            if (request == Request::search) {
                request = arg == "--version" ? Request::version : Request::help;
            }
        } else if (found.option == nullptr && arg.starts_with("--")) {
            // A long word that is no option is most often one mistyped:
            // running without it would widen the search unseen.
            const std::string_view name = arg.substr(0, arg.find('='));
            // The exact words were taken above, so here they carry an '=', as in "--help=x".
            if (name == "--help" || name == "--version") {
                refuse(name, "takes no value");
            } else {
                refuse(arg, "unknown option (--help lists them)");
            }
        } else {
            // Kept with its reason, which planSearch() turns into a warning; the search still
            // runs.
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
    auto line = [&](const std::string& label, std::string_view help) {
        text += "  " + label;
        // Two spaces of indent and at least two after the label must fit before the column. "-i
        // <input file>" has 15 characters and gets 4 spaces; "--exclude-dir=GLOB" has 18, so its
        // text starts on the next line.
        if (label.size() + 2 < kColumn - 1) {
            text.append(kColumn - 2 - label.size(), ' ');
        } else {
            text += "\n" + std::string(kColumn, ' ');
        }
        for (const char c : help) {
            text += c;
            // Indents the continuation lines of a help text, so the table's strings hold bare line
            // breaks.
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
            // False keeps the visit going, so that every spelling is joined and last ends as the
            // final one.
            return false;
        });
        // The last spelling picks the separator: "-s, -is <string>" but "--index=FILE".
        if (!option.value.empty()) (label += isLong(last) ? "=" : " ") += option.value;
        line(label, option.help);
    }
    // These two have no row in the table, as parse() recognises them itself, so they are added by
    // hand.
    line("-h, --help", "print this help and exit");
    line("--version", "print the version and exit");
    text +=
        "\n"
        "A long option's value is given as --name=VALUE or as the next argument; a\n"
        "short option's value is always the next argument, whatever it looks like.\n"
        "The walk rules' globs match a name, never a path; each may be repeated.\n"
        "A word starting with -- that is no option, a long option lacking its value\n"
        "or given one it does not take, and a value that cannot be used are usage\n"
        "errors: nothing is searched, created or replaced. Other words that are no\n"
        "option are ignored, with a warning.\n"
        "\n"
        "Exit status:\n"
        "  0        the run completed; with -q, a match was found\n"
        "  1        no arguments (the usage line); with -q, the whole tree was read\n"
        "           and nothing matched\n"
        "  2        a usage error, or a failure that ended the run; with -q,\n"
        "           something could not be read and nothing matched\n"
        "  128+N    stopped by signal N before the count line (141: the reader of\n"
        "           the results went away)\n";
    return text;
}

}  // namespace trawler
