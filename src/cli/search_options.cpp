#include "cli/search_options.h"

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
    {"-o", "<output file>", &SearchOptions::outputFile,
     "the results file, created or truncated (default\n"
     "results.txt); - writes the results to standard output"},
    {"-m", "<mask>", &SearchOptions::mask, "recorded; nothing is filtered by it (default *.*)"},
    {"-q --quiet", "", &SearchOptions::quiet,
     "write no results and stop at the first match; the exit\n"
     "status says: 0 found, 1 not found, 2 an error"},
    {"--null", "", &SearchOptions::nullSeparated,
     "end each path with a NUL byte instead of a line end, and\nleave the count line out"},
};

bool isHelp(std::string_view arg) {
    return arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?";
}

bool isLong(std::string_view spelling) { return spelling.size() > 2 && spelling.starts_with("--"); }

// Calls visit with each spelling of an option until it returns true.
template <typename Visit>
bool anySpelling(std::string_view names, Visit visit) {
    while (!names.empty()) {
        const std::size_t end = names.find(' ');
        if (visit(names.substr(0, end))) return true;
        if (end == std::string_view::npos) break;
        names.remove_prefix(end + 1);
    }
    return false;
}

// An argument read as an option: which one, and a value given as "--name=value".
struct Spelt {
    const Option* option = nullptr;
    std::optional<std::string_view> attached;
};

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
            return found;
        }
    }
    found.attached.reset();
    return found;
}

bool isSwitch(const Option& option) {
    return std::holds_alternative<bool SearchOptions::*>(option.field);
}

}  // namespace

SearchOptions::SearchOptions(std::int32_t count, const char* const* vector)
    : SearchOptions(count, vector, kOptions) {}

SearchOptions::SearchOptions(std::int32_t count, const char* const* vector,
                             std::span<const Option> grammar)
    : argv(vector), argc(count), grammar_(grammar) {
    parse();
}

std::span<const SearchOptions::Option> SearchOptions::options() { return kOptions; }

int SearchOptions::parse() {
    auto assign = [this](const Option& option, std::string_view value) {
        if (const auto* text = std::get_if<std::string SearchOptions::*>(&option.field)) {
            this->** text = value;
        } else if (const auto* list =
                       std::get_if<std::vector<std::string> SearchOptions::*>(&option.field)) {
            (this->**list).emplace_back(value);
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
                    this->*std::get<bool SearchOptions::*>(option.field) = true;
                    continue;
                }
                reason = "this option takes no value";
            } else if (found.attached) {
                assign(option, *found.attached);
                continue;
            } else if (i + 1 < argc) {
                assign(option, argv[i + 1]);
                ++i;  // the value is never examined as an option
                continue;
            } else {
                reason = "no value follows it";
            }
        }
        if (i == 0) continue;  // the program's own name
        if (found.option == nullptr && (isHelp(arg) || arg == "--version")) {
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
        "Writes the path of every file below <path> that contains the pattern to the\n"
        "results file, one per line, then \"Found: N\".\n"
        "\n";
    auto line = [&](const std::string& label, std::string_view help) {
        text += "  " + label;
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
            return false;
        });
        if (!option.value.empty()) (label += isLong(last) ? "=" : " ") += option.value;
        line(label, option.help);
    }
    line("-h, --help", "print this help and exit");
    line("--version", "print the version and exit");
    text +=
        "\n"
        "A long option's value is given as --name=VALUE or as the next argument; a\n"
        "short option's value is always the next argument, whatever it looks like.\n";
    return text;
}

}  // namespace trawler
