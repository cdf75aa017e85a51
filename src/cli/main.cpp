#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "cli/plan.h"
#include "cli/search_options.h"
#include "cli/version.h"
#include "search/exit_status.h"
#include "search/file_searcher.h"
#include "search/output/diagnostics.h"
#include "search/output/path_display.h"
#include "search/output/progress_meter.h"
#include "search/system/platform.h"

namespace trawler {
namespace {

// Help and version go to standard output; a failed write there is a failure.
ExitStatus print(const char* text) {
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) return ExitStatus::failed;
    return ExitStatus::completed;
}

void say(Diagnostics& diagnostics, const Message& message, bool fatal) {
    if (!fatal) {
        diagnostics.warn(message.subject, message.reason);
    } else if (message.reason.empty()) {
        diagnostics.fatal(message.subject);
    } else {
        diagnostics.fatal(message.subject, message.reason);
    }
}

// The whole process: parses, plans, runs and returns the exit status.
ExitStatus run(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stdout);
        return ExitStatus::noArguments;
    }
    fitAllocatorToAddressSpace();
    Diagnostics diagnostics(std::cerr);
    try {
        const SearchOptions options(argc, argv);
        // A usage error is said even beside a request for help: the line
        // was not what its writer meant.
        if (options.request != SearchOptions::Request::search && options.usageError.empty()) {
            return print(options.request == SearchOptions::Request::help
                             ? helpText().c_str()
                             : (std::string("trawler ") + kVersion + "\n").c_str());
        }
        // Boost's narrow paths take path text, from the plan on.
        usePathText();
        Planned planned = planSearch(options);
        if (!planned.plan) {
            say(diagnostics, planned.refusal, true);
            return ExitStatus::failed;
        }
        for (const Message& warning : planned.warnings) say(diagnostics, warning, false);
        const FileSearcher searcher(std::move(*planned.plan), diagnostics,
                                    ProgressMeter::stderrIsTerminal());
        return searcher.exitStatus();
    } catch (const std::bad_alloc&) {
        diagnostics.outOfMemory();
    } catch (const std::exception& e) {
        // Per-path failures are handled where they arise; anything reaching here
        // (out of memory, a thread that cannot start) ends the run as a failure.
        diagnostics.fatal(e.what());
    }
    return ExitStatus::failed;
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
    return trawler::code(trawler::run(static_cast<int>(text.size()), arguments.data()));
}
