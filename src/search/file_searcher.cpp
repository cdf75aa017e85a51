#include "search/file_searcher.h"

#include <boost/filesystem/path.hpp>
#include <string>
#include <utility>

#include "search/matcher.h"
#include "search/platform.h"
#include "search/results_writer.h"
#include "search/search_engine.h"

FileSearcher::FileSearcher(const SearchOptions* options, Diagnostics& diagnostics)
    : options_(options), diagnostics_(diagnostics) {
    if (!options_->inputString.empty()) {
        pattern_.assign(options_->inputString);
    } else if (!options_->inputFile.empty()) {
        // Read before the results file is created, so "-i" and "-o" may name the
        // same file. An unreadable pattern file ends the run: searching for the
        // empty pattern instead would report every file.
        if (std::error_code error = pattern_.load(options_->inputFile)) {
            diagnostics_.fatal(options_->inputFile, error);
            status_ = 2;
            return;
        }
    }
    run();
}

FileSearcher::~FileSearcher() { pattern_.release(); }

int FileSearcher::run() {
    ResultsWriter results;
    const std::string& output = options_->outputFile;
    auto failed = [&](const std::error_code& error) {
        diagnostics_.fatal(output, error);
        status_ = 2;
        return 0;
    };
    if (std::error_code error = results.open(output)) return failed(error);

    const Matcher matcher(pattern_.view());
    SearchEngine::Settings settings;
    settings.workers = availableProcessors();
    SearchEngine engine(matcher, diagnostics_, std::move(settings));
    long long count = 0;
    if (std::error_code error =
            engine.run(boost::filesystem::path(options_->path), results, count)) {
        return failed(error);
    }
    if (std::error_code error = results.append("Found: " + std::to_string(count))) {
        return failed(error);
    }
    if (std::error_code error = results.close()) return failed(error);
    return 0;
}
