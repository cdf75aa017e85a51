#include "cli/search_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ParseCase {
    const char* name;
    std::vector<const char*> argv;
    std::string path, mask, inputFile, inputString, outputFile;
};

const ParseCase kCases[] = {
    {"lone word keeps defaults", {"tw", "word"}, "./", "*.*", "", "", "results.txt"},
    {"all options",
     {"tw", "-p", "/r", "-m", "*.c", "-i", "pat", "-is", "str", "-o", "out"},
     "/r",
     "*.c",
     "pat",
     "str",
     "out"},
    {"element 0 is examined", {"-p", "/zero", "x"}, "/zero", "*.*", "", "", "results.txt"},
    {"trailing option has no effect",
     {"tw", "-p", "/r", "-is"},
     "/r",
     "*.*",
     "",
     "",
     "results.txt"},
    {"value that looks like an option",
     {"tw", "-p", "-o", "x"},
     "-o",
     "*.*",
     "",
     "",
     "results.txt"},
    {"later occurrence wins", {"tw", "-p", "/a", "-p", "/b"}, "/b", "*.*", "", "", "results.txt"},
    {"-s is not an option", {"tw", "-s", "text"}, "./", "*.*", "", "", "results.txt"},
    {"other spellings are not options",
     {"tw", "-P", "/a", "--p", "/b", "-px", "/c", "-IS", "s"},
     "./",
     "*.*",
     "",
     "",
     "results.txt"},
    {"mask consumes its value", {"tw", "-m", "-o", "x"}, "./", "-o", "", "", "results.txt"},
    {"empty value is assigned", {"tw", "-o", "", "-is", ""}, "./", "*.*", "", "", ""},
};

TEST(SearchOptionsTest, ParsesTheArgumentVector) {
    for (const ParseCase& c : kCases) {
        const SearchOptions options(static_cast<std::int32_t>(c.argv.size()), c.argv.data());
        EXPECT_EQ(options.path, c.path) << c.name;
        EXPECT_EQ(options.mask, c.mask) << c.name;
        EXPECT_EQ(options.inputFile, c.inputFile) << c.name;
        EXPECT_EQ(options.inputString, c.inputString) << c.name;
        EXPECT_EQ(options.outputFile, c.outputFile) << c.name;
    }
}

}  // namespace
