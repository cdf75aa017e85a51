#include "search/file_searcher.h"

#include <optional>
#include <string>
#include <utility>

#include "search/engine/search_engine.h"
#include "search/engine/search_request.h"
#include "search/output/path_display.h"
#include "search/output/progress_meter.h"
#include "search/output/results_file.h"

namespace trawler {

FileSearcher::FileSearcher(const SearchOptions* options, Diagnostics& diagnostics,
                           bool showProgress)
    : options_(options), diagnostics_(diagnostics), showProgress_(showProgress) {
    if (!options_->inputString.empty()) {
        pattern_.assign(options_->inputString);
    } else if (!options_->inputFile.empty()) {
        // Read before the results file is created, so "-i" and "-o" may name the
        // same file. An unreadable pattern file ends the run: searching for the
        // empty pattern instead would report every file.
        const std::string inputFile = pathFromArgument(options_->inputFile);
        if (std::error_code error = pattern_.load(inputFile)) {
            diagnostics_.fatal(inputFile, error);
            status_ = 2;
            return;
        }
    }
    run();
}

FileSearcher::~FileSearcher() { pattern_.release(); }

int FileSearcher::run() {
    const std::string output = pathFromArgument(options_->outputFile);
    auto failed = [&](const std::error_code& error) {
        diagnostics_.fatal(output, error);
        status_ = 2;
        return 0;
    };
    ResultsFile results(diagnostics_);
    if (std::error_code error = results.open(output)) return failed(error);

    // What the command line asks, in the engine's terms: paths as path text (on
    // Windows the arguments are in the ANSI code page), the pattern the bytes
    // given, and the tuning left to the engine.
    SearchRequest request;
    request.root = pathFromArgument(options_->path);
    request.pattern = pattern_.view();
    request.sink = &results;
    SearchEngine engine(std::move(request));
    // Counting is left out altogether when nobody watches.
    std::optional<SearchProgress> progress;
    if (showProgress_) progress.emplace(engine.threads());
    std::error_code error;
    {
        std::optional<ProgressMeter> meter;
        if (progress) meter.emplace(*progress, diagnostics_);
        error = engine.run(progress ? &*progress : nullptr);
    }  // the meter's line is gone before anything else is said
    if (error) return failed(error);
    if (std::error_code error = results.close()) return failed(error);
    return 0;
}

}  // namespace trawler
