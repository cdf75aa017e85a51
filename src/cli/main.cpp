#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>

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
                return print(kHelp);
            case SearchOptions::Request::version:
                return print((std::string("trawler ") + kVersion + "\n").c_str());
            case SearchOptions::Request::search:
                break;
        }
        // Said, so that a pattern left out by mistake is not a silent "every file".
        for (const SearchOptions::Ignored& ignored : options.ignored) {
            diagnostics.warn("ignoring '" + shownArgument(ignored.argument) + "'", ignored.reason);
        }
        // Boost's narrow paths take path text; FileSearcher converts the path arguments.
        usePathText();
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
    return trawler::run(argc, argv);
}
