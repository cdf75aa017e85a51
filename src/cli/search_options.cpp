#include "cli/search_options.h"

#include <cstring>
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
    // Element 0 is examined like the rest; the last element can only be a value.
    for (std::int32_t i = 0; i < argc; ++i) {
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
        if (arg.starts_with(kHexPrefix)) {
            hexPatterns.emplace_back(arg.substr(kHexPrefix.size()));
        } else if (arg == "--ignore-case") {
            ignoreCase = true;
        } else if (isHelp(arg) || arg == "--version") {
            if (request == Request::search) {
                request = arg == "--version" ? Request::version : Request::help;
            }
        } else {
            ignored.push_back({std::string(arg), option != nullptr || list != nullptr
                                                     ? "no value follows it"
                                                     : "not an option"});
        }
    }
    return 0;
}

}  // namespace trawler
