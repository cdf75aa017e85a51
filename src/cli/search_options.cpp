#include "cli/search_options.h"

#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>

namespace trawler {

SearchOptions::SearchOptions(std::int32_t count, const char* const* vector)
    : argv(vector), argc(count) {
    parse();
}

namespace {

bool isHelp(std::string_view arg) {
    return arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?";
}

// A number of levels: decimal digits only, within 32 bits.
std::optional<std::uint32_t> levels(std::string_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

int SearchOptions::parse() {
    struct Option {
        const char* name;
        std::string SearchOptions::*field;
    };
    struct ListOption {
        const char* name;
        std::vector<std::string> SearchOptions::*list;
    };
    static constexpr ListOption kLists[] = {
        {"-e", &SearchOptions::expressions},
        {"-f", &SearchOptions::patternFiles},
        {"--hex", &SearchOptions::hexPatterns},
    };
    auto findList = [](const char* arg) -> const ListOption* {
        for (const ListOption& option : kLists) {
            if (std::strcmp(arg, option.name) == 0) return &option;
        }
        return nullptr;
    };
    constexpr std::string_view kHexPrefix = "--hex=";
    // Names are compared whole, so none shadows another.
    static constexpr Option kOptions[] = {
        {"-p", &SearchOptions::path},        {"-m", &SearchOptions::mask},
        {"-i", &SearchOptions::inputFile},   {"-is", &SearchOptions::inputString},
        {"-s", &SearchOptions::inputString}, {"-o", &SearchOptions::outputFile},
    };
    auto find = [](const char* arg) -> const Option* {
        for (const Option& option : kOptions) {
            if (std::strcmp(arg, option.name) == 0) return &option;
        }
        return nullptr;
    };
    // The walk rules, in GNU style: "--name=value" or "--name value".
    struct GlobOption {
        std::string_view name;
        std::vector<std::string> SearchOptions::*list;
    };
    static constexpr GlobOption kGlobs[] = {
        {"--exclude-dir", &SearchOptions::excludeDirectories},
        {"--include", &SearchOptions::includeFiles},
        {"--exclude", &SearchOptions::excludeFiles},
    };
    // Whether argv[i] is one of them; i moves past a value taken from the next element.
    auto walkRule = [&](std::int32_t& i) {
        const std::string_view arg = argv[i];
        if (arg.substr(0, 2) != "--") return false;
        const std::size_t equals = arg.find('=');
        const std::string_view name = arg.substr(0, equals);
        if (name == "--one-file-system" || name == "--no-follow") {
            // Not ignored: a rule left out would widen the search unseen.
            if (equals != std::string_view::npos) {
                if (usageError.empty()) usageError = std::string(name) + ": takes no value";
            } else {
                (name == "--no-follow" ? noFollow : oneFileSystem) = true;
            }
            return true;
        }
        std::size_t which = 0;
        while (which < std::size(kGlobs) && name != kGlobs[which].name) ++which;
        if (which == std::size(kGlobs) && name != "--max-depth") return false;
        std::string_view value;
        if (equals != std::string_view::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            ignored.push_back({std::string(arg), "no value follows it"});
            return true;
        }
        if (which < std::size(kGlobs)) {
            (this->*kGlobs[which].list).emplace_back(value);
        } else if (const std::optional<std::uint32_t> depth = levels(value)) {
            maxDepth = depth;
        } else if (usageError.empty()) {
            usageError = "--max-depth: '" + std::string(value) +
                         "' is not a number of levels (0 to 4294967295)";
        }
        return true;
    };
    // Element 0 is examined like the rest; the last element can only be a value.
    for (std::int32_t i = 0; i < argc; ++i) {
        if (i > 0 && walkRule(i)) continue;
        const Option* option = find(argv[i]);
        if (option != nullptr && i + 1 < argc) {
            this->*option->field = argv[i + 1];
            ++i;  // the value is never examined as an option
            continue;
        }
        const ListOption* list = findList(argv[i]);
        if (list != nullptr && i + 1 < argc) {
            (this->*list->list).emplace_back(argv[i + 1]);
            ++i;
            continue;
        }
        if (i == 0) continue;  // the program's own name
        const std::string_view arg = argv[i];
        constexpr std::string_view kIndex = "--index";
        if (arg.starts_with(kIndex) && arg.size() > kIndex.size() && arg[kIndex.size()] == '=') {
            indexFile = std::string(arg.substr(kIndex.size() + 1));
            continue;
        }
        if (arg == kIndex && i + 1 < argc) {
            indexFile = argv[++i];
            continue;
        }
        if (arg == "--build-index") {
            buildIndex = true;
            continue;
        }
        if (arg.starts_with(kHexPrefix)) {
            hexPatterns.emplace_back(arg.substr(kHexPrefix.size()));
        } else if (arg == "--ignore-case") {
            ignoreCase = true;
        } else if (isHelp(arg) || arg == "--version") {
            if (request == Request::search) {
                request = arg == "--version" ? Request::version : Request::help;
            }
        } else {
            const bool valueMissing = option != nullptr || list != nullptr || arg == kIndex;
            ignored.push_back(
                {std::string(arg), valueMissing ? "no value follows it" : "not an option"});
        }
    }
    return 0;
}

}  // namespace trawler
