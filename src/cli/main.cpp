#include <cstdio>
#include <exception>
#include <iostream>
#include <new>

#include "cli/search_options.h"
#include "search/diagnostics.h"
#include "search/file_searcher.h"
#include "search/platform.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stdout);
        return 1;
    }
    fitAllocatorToAddressSpace();
    Diagnostics diagnostics(std::cerr);
    try {
        SearchOptions options(argc, argv);
#ifdef _WIN32
        // Paths arrive in the ANSI code page; the pattern stays the bytes given.
        usePathTextInBoost();
        options.path = pathTextFromArgument(options.path);
        options.inputFile = pathTextFromArgument(options.inputFile);
        options.outputFile = pathTextFromArgument(options.outputFile);
#endif
        FileSearcher searcher(&options, diagnostics);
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
