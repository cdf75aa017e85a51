// Runs the engine as the tool does, but with every file read as if opening it
// waited on the disk, so that the read threads take every file as on a cold
// cache, without emptying the machine's caches: a fresh process, so that a
// limit on its address space (prlimit --as) is the run's alone.
//   cold_read_probe <root> <pattern> <results file> <workers>
// Exits 0 after a completed run, 2 after a failure, said on standard error.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <string>

#include "search/engine/search_engine.h"
#include "search/engine/test_hooks.h"
#include "search/output/diagnostics.h"
#include "search/output/results_file.h"
#include "search/system/platform.h"

int main(int argc, char** argv) {
    if (argc != 5) return 1;
    trawler::fitAllocatorToAddressSpace();
    trawler::Diagnostics diagnostics(std::cerr);
    try {
        trawler::ResultsFile results(diagnostics);
        if (const std::error_code error = results.open(argv[3])) {
            diagnostics.fatal(argv[3], error);
            return 2;
        }
        trawler::SearchRequest request;
        request.root = argv[1];
        request.patterns.patterns = {argv[2]};
        request.sink = &results;
        request.tuning.workers = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
        trawler::SearchEngine engine(std::move(request), trawler::TestHooks{.opensWait = true});
        if (std::error_code error = engine.run()) {
            diagnostics.fatal(argv[3], error);
            return 2;
        }
        if (std::error_code error = results.close()) {
            diagnostics.fatal(argv[3], error);
            return 2;
        }
    } catch (const std::bad_alloc&) {
        diagnostics.outOfMemory();
        return 2;
    } catch (const std::exception& e) {
        diagnostics.fatal(e.what());
        return 2;
    }
    return 0;
}
