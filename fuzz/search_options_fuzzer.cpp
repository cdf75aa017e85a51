// Fuzzes SearchOptions on arbitrary argument vectors (the input split on NUL
// bytes) against a small model of the command-line grammar written here.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/search_options.h"

using trawler::SearchOptions;

namespace {

struct Model {
    std::string path = "./";
    std::string mask = "*.*";
    std::string inputFile;
    std::string inputString;
    std::string outputFile = "results.txt";
    bool quiet = false;
    bool nullSeparated = false;
    std::vector<std::string> expressions, patternFiles, hexPatterns;
    bool ignoreCase = false;
    // Where the options not checked here put their values: taken all the same.
    std::string others;
    std::vector<std::string> spares_;
    bool spare_ = false;
    SearchOptions::Request request = SearchOptions::Request::search;
    std::vector<std::string> ignored;  // "argument: reason"

    explicit Model(const std::vector<std::string>& args) {
        // Element 0 is examined too; an option takes the next element whatever it
        // is, so the last element is never an option; a later occurrence wins.
        // From element 1 on, the first help or version request counts, and every
        // other element that is neither an option nor a value is recorded.
        // Long options take a value after '=' too; switches take none:
        // "--null=x" is no switch, nor any option.
        for (std::size_t i = 0; i < args.size(); ++i) {
            std::string* field = slot(args[i]);
            std::vector<std::string>* list = listSlot(args[i]);
            const std::string_view arg = args[i];
            const std::size_t equals = arg.starts_with("--") ? arg.find('=') : std::string::npos;
            const std::string_view name = arg.substr(0, equals);
            if (bool* on = switchFor(arg)) {
                *on = true;
            } else if (equals != std::string::npos && name.size() > 2 &&
                       (slot(name) != nullptr || listSlot(name) != nullptr)) {
                // "--name=value": the value after the first '='.
                const std::string value(arg.substr(equals + 1));
                if (std::string* named = slot(name)) {
                    *named = value;
                } else {
                    listSlot(name)->push_back(value);
                }
            } else if (field != nullptr && i + 1 < args.size()) {
                *field = args[++i];
            } else if (list != nullptr && i + 1 < args.size()) {
                list->push_back(args[++i]);
            } else if (i == 0) {
                continue;
            } else if (name.size() > 2 && switchFor(name) != nullptr) {
                // A walk rule's switch given a value is a usage error, not ignored.
                if (name != "--one-file-system" && name != "--no-follow") {
                    ignored.push_back(args[i] + ": this option takes no value");
                }
            } else if (const auto asked = asks(args[i])) {
                if (request == SearchOptions::Request::search) request = *asked;
            } else {
                ignored.push_back(args[i] + (field != nullptr || list != nullptr
                                                 ? ": no value follows it"
                                                 : ": not an option"));
            }
        }
    }

    static std::optional<SearchOptions::Request> asks(std::string_view arg) {
        if (arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?") {
            return SearchOptions::Request::help;
        }
        if (arg == "--version") return SearchOptions::Request::version;
        return std::nullopt;
    }

    bool* switchFor(std::string_view name) {
        if (name == "-q" || name == "--quiet") return &quiet;
        if (name == "--null") return &nullSeparated;
        if (name == "--ignore-case") return &ignoreCase;
        if (name == "--build-index" || name == "--one-file-system" || name == "--no-follow") {
            return &spare_;
        }
        return nullptr;
    }

    std::vector<std::string>* listSlot(std::string_view name) {
        if (name == "-e") return &expressions;
        if (name == "-f") return &patternFiles;
        if (name == "--hex") return &hexPatterns;
        if (name == "--exclude-dir" || name == "--include" || name == "--exclude") return &spares_;
        return nullptr;
    }

    std::string* slot(std::string_view name) {
        if (name == "-p") return &path;
        if (name == "-m") return &mask;
        if (name == "-i") return &inputFile;
        if (name == "-is" || name == "-s") return &inputString;
        if (name == "-o") return &outputFile;
        if (name == "--index" || name == "--max-depth") return &others;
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
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);

    const SearchOptions options(static_cast<std::int32_t>(args.size()), argv.data());
    const Model model(args);
    check("-p", options.path, model.path);
    check("-m", options.mask, model.mask);
    check("-i", options.inputFile, model.inputFile);
    check("-is", options.inputString, model.inputString);
    check("-o", options.outputFile, model.outputFile);
    check("-q", options.quiet ? "on" : "off", model.quiet ? "on" : "off");
    check("--null", options.nullSeparated ? "on" : "off", model.nullSeparated ? "on" : "off");
    auto joined = [](const std::vector<std::string>& list) {
        std::string all;
        for (const std::string& item : list) all += item + '\n';
        return all;
    };
    check("-e", joined(options.expressions), joined(model.expressions));
    check("-f", joined(options.patternFiles), joined(model.patternFiles));
    check("--hex", joined(options.hexPatterns), joined(model.hexPatterns));
    check("--ignore-case", options.ignoreCase ? "yes" : "no", model.ignoreCase ? "yes" : "no");
    check("request", std::to_string(static_cast<int>(options.request)),
          std::to_string(static_cast<int>(model.request)));
    std::string ignored, expected;
    for (const SearchOptions::Ignored& i : options.ignored) {
        ignored += i.argument + ": " + i.reason + "\n";
    }
    for (const std::string& i : model.ignored) expected += i + "\n";
    check("ignored", ignored, expected);
    return 0;
}
