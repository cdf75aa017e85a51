#include "search/file_searcher.h"

#include <algorithm>
#include <boost/filesystem/path.hpp>
#include <optional>
#include <string>
#include <utility>

#include "search/engine/search_engine.h"
#include "search/match/matcher.h"
#include "search/output/progress_meter.h"
#include "search/output/results_writer.h"
#include "search/system/platform.h"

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
    const unsigned workers = availableProcessors();
    // Threads for reads that wait on the disk, whatever the cores: on a cold
    // cache the storage was busiest with some sixty threads in all. They
    // start only once reads do wait. Each reads into a buffer of up to two
    // pattern lengths, so a long pattern gets fewer of them.
    constexpr std::size_t kReadBuffers = std::size_t{64} << 20;
    const auto readThreads = static_cast<unsigned>(std::clamp<std::size_t>(
        kReadBuffers / (2 * std::max<std::size_t>(pattern_.size(), 1)), 1, 48));
    // Counting is left out altogether when nobody watches.
    std::optional<SearchProgress> progress;
    if (showProgress_) progress.emplace(workers + readThreads);
    SearchEngine::Settings settings;
    settings.workers = workers;
    settings.readThreads = readThreads;
    settings.progress = progress ? &*progress : nullptr;
    SearchEngine engine(matcher, diagnostics_, std::move(settings));
    long long count = 0;
    std::error_code error;
    {
        std::optional<ProgressMeter> meter;
        if (progress) meter.emplace(*progress, diagnostics_);
        error = engine.run(boost::filesystem::path(options_->path), results, count);
    }  // the meter's line is gone before anything else is said
    if (error) return failed(error);
    if (std::error_code error = results.append("Found: " + std::to_string(count))) {
        return failed(error);
    }
    if (std::error_code error = results.close()) return failed(error);
    return 0;
}

}  // namespace trawler
