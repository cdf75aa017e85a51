#pragma once

#include <cstdint>
#include <string>

// The settings of one run, read from the command line. Unrecognised arguments
// are ignored; a later occurrence of an option overrides an earlier one.
class SearchOptions {
  public:
    SearchOptions(std::int32_t argc, const char* const* argv);

    // Reads the argument vector into the fields; always returns 0.
    int parse();

    const char* const* argv;  // not owned
    std::int32_t argc;
    std::string path = "./";
    std::string mask = "*.*";  // recorded only: nothing filters by it
    std::string inputFile;
    std::string inputString;
    std::string outputFile = "results.txt";
};

// The usage text printed when the tool is started without arguments.
inline constexpr const char* kUsage =
    "Usage: tw.exe -p <path> -m <mask> -i <input file> -s <input string> -o <output file>\n";
