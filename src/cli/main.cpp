#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "cli/search_options.h"
#include "cli/version.h"
#include "search/file_searcher.h"
#include "search/output/diagnostics.h"
#include "search/output/message_text.h"
#include "search/output/path_display.h"
#include "search/output/progress_meter.h"
#include "search/system/platform.h"

namespace trawler {
namespace {

// Help and version go to standard output; a failed write there is a failure.
int print(const char* text) {
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) return 2;
    return 0;
}

#ifdef _WIN32
// The arguments arrive as typed (see wmain) and are taken in the ANSI code
// page, as a narrow program's are, except that what the code page cannot hold
// is never silently replaced by a look-alike: a path it cannot hold ends the
// run, since a search of a '?' path finds nothing or another tree, and such a
// pattern is searched for as its UTF-8 bytes, which is how most files hold
// text today, with a warning. False when the run must end.
bool takeInAnsiCodePage(SearchOptions& options, Diagnostics& diagnostics) {
    const std::string codePage = "the ANSI code page (" + std::to_string(ansiCodePage()) + ")";
    std::string ansi;
    for (const std::string* path : {&options.path, &options.inputFile, &options.outputFile}) {
        if (!ansiText(*path, ansi)) {
            diagnostics.fatal(shownArgument(*path), codePage + " cannot hold this path");
            return false;
        }
    }
    if (ansiText(options.inputString, ansi)) {
        options.inputString = ansi;
    } else {
        diagnostics.warn("-is", codePage +
                                    " cannot hold the pattern: searching for its UTF-8 bytes "
                                    "(give any other bytes in a file with -i)");
    }
    return true;
}
#endif

// The whole process: parses, runs and returns the exit status.
int run(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stdout);
        return 1;
    }
    fitAllocatorToAddressSpace();
    Diagnostics diagnostics(std::cerr);
    try {
        SearchOptions options(argc, argv);
        switch (options.request) {
            case SearchOptions::Request::help:
                return print(helpText().c_str());
            case SearchOptions::Request::version:
                return print((std::string("trawler ") + kVersion + "\n").c_str());
            case SearchOptions::Request::search:
                break;
        }
        if (!options.usageError.empty()) {
            diagnostics.fatal(options.usageError);
            return 1;
        }
        // Said, so that a pattern left out by mistake is not a silent "every file".
        for (const SearchOptions::Ignored& ignored : options.ignored) {
            diagnostics.warn("ignoring '" + shownArgument(ignored.argument) + "'", ignored.reason);
        }
        // Accepted as before, but a mask that looks like a filter is not one.
        if (options.mask != kDefaultMask) {
            diagnostics.warn("-m '" + shownArgument(options.mask) + "'",
                             "recorded only, nothing is filtered by it; --include=GLOB filters "
                             "files by name");
        }
        // Boost's narrow paths take path text; FileSearcher converts the path arguments.
        usePathText();
#ifdef _WIN32
        if (!takeInAnsiCodePage(options, diagnostics)) return 2;
#endif
        FileSearcher searcher(&options, diagnostics, ProgressMeter::stderrIsTerminal());
        return searcher.exitStatus();
    } catch (const std::bad_alloc&) {
        diagnostics.outOfMemory();
    } catch (const std::exception& e) {
        // Per-path failures are handled where they arise; anything reaching here
        // (out of memory, a thread that cannot start) ends the run as a failure.
        diagnostics.fatal(e.what());
    }
    return 2;
}

}  // namespace
}  // namespace trawler

int main(int argc, char** argv) {
    // Before anything opens a file, so that none is opened as standard error.
    if (!trawler::makeStandardDescriptorsSafe()) return 2;
    std::vector<std::string> text;
    std::vector<char*> arguments;
    try {
        text = trawler::programArguments(argc, argv);
        for (std::string& argument : text) arguments.push_back(argument.data());
        arguments.push_back(nullptr);
    } catch (const std::bad_alloc&) {
        std::fputs("trawler: out of memory\n", stderr);
        return 2;
    }
    return trawler::run(static_cast<int>(text.size()), arguments.data());
}
