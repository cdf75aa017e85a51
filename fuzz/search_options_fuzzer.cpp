// Fuzzes SearchOptions on arbitrary argument vectors (the input split on NUL
// bytes) against a small model of the command-line grammar written here.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/search_options.h"

namespace {

struct Model {
    std::string path = "./";
    std::string mask = "*.*";
    std::string inputFile;
    std::string inputString;
    std::string outputFile = "results.txt";

    explicit Model(const std::vector<std::string>& args) {
        // Element 0 is examined too; an option takes the next element whatever it
        // is, so the last element is never an option; a later occurrence wins.
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            std::string* field = slot(args[i]);
            if (field != nullptr) *field = args[++i];
        }
    }

    std::string* slot(std::string_view name) {
        if (name == "-p") return &path;
        if (name == "-m") return &mask;
        if (name == "-i") return &inputFile;
        if (name == "-is") return &inputString;
        if (name == "-o") return &outputFile;
        return nullptr;
    }
};

void check(const char* field, const std::string& got, const std::string& want) {
    if (got == want) return;
    std::fprintf(stderr, "%s: parsed \"%s\", the grammar gives \"%s\"\n", field, got.c_str(),
                 want.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.emplace_back();
        } else {
            args.back().push_back(static_cast<char>(data[i]));
        }
    }
    // As main gets it: argv[argc] is a null pointer.
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);

    const SearchOptions options(static_cast<std::int32_t>(args.size()), argv.data());
    const Model model(args);
    check("-p", options.path, model.path);
    check("-m", options.mask, model.mask);
    check("-i", options.inputFile, model.inputFile);
    check("-is", options.inputString, model.inputString);
    check("-o", options.outputFile, model.outputFile);
    return 0;
}
