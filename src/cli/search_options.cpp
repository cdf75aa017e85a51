#include "cli/search_options.h"

#include <cstring>

SearchOptions::SearchOptions(std::int32_t count, const char* const* vector)
    : argv(vector), argc(count) {
    parse();
}

int SearchOptions::parse() {
    struct Option {
        const char* name;
        std::string SearchOptions::*field;
    };
    // Order matters only in principle: names are compared whole, so none shadows another.
    static constexpr Option kOptions[] = {
        {"-p", &SearchOptions::path},       {"-m", &SearchOptions::mask},
        {"-i", &SearchOptions::inputFile},  {"-is", &SearchOptions::inputString},
        {"-o", &SearchOptions::outputFile},
    };
    // Element 0 is examined like the rest; the last element can only be a value.
    for (std::int32_t i = 0; i < argc - 1; ++i) {
        for (const Option& option : kOptions) {
            if (std::strcmp(argv[i], option.name) == 0) {
                this->*option.field = argv[i + 1];
                ++i;  // the value is never examined as an option
                break;
            }
        }
    }
    return 0;
}
