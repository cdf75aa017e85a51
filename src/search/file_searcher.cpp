#include "search/file_searcher.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "search/engine/search_engine.h"
#include "search/engine/search_request.h"
#include "search/output/first_match.h"
#include "search/output/message_text.h"
#include "search/output/path_display.h"
#include "search/output/progress_meter.h"
#include "search/output/results_file.h"
#include "search/system/platform.h"

namespace trawler {

namespace {

// The largest pattern file read: 1 GiB, or a quarter of the address space the
// process may use if that is less, so that a pattern that fits leaves room for
// the workers' buffers; in whole MiB, to be said plainly.
std::size_t patternLimit() {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    const std::uint64_t quarter = addressSpaceLimit() / 4 / kMiB * kMiB;
    return static_cast<std::size_t>(std::clamp(quarter, kMiB, 1024 * kMiB));
}

std::string bytesText(std::size_t bytes) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    if (bytes % (1024 * kMiB) == 0) return std::to_string(bytes / (1024 * kMiB)) + " GiB";
    return std::to_string(bytes / kMiB) + " MiB";
}

}  // namespace

FileSearcher::FileSearcher(const SearchOptions* options, Diagnostics& diagnostics,
                           bool stderrIsTerminal)
    : options_(options), diagnostics_(diagnostics), stderrIsTerminal_(stderrIsTerminal) {
    if (!options_->inputString.empty()) {
        pattern_.assign(options_->inputString);
    } else if (!options_->inputFile.empty()) {
        // Read before the results file is created, so "-i" and "-o" may name the
        // same file. An unreadable pattern file ends the run: searching for the
        // empty pattern instead would report every file.
        const std::string inputFile = pathFromArgument(options_->inputFile);
        const std::size_t limit = patternLimit();
        if (std::error_code error = pattern_.load(inputFile, limit)) {
            if (error == std::errc::file_too_large) {
                diagnostics_.fatal(shownArgument(inputFile),
                                   "pattern larger than " + bytesText(limit));
            } else {
                diagnostics_.fatal(shownArgument(inputFile), error);
            }
            status_ = 2;
            return;
        }
    }
    run();
}

FileSearcher::~FileSearcher() { pattern_.release(); }

int FileSearcher::run() {
    const bool quiet = options_->quiet;
    const bool toStdout = !quiet && options_->outputFile == kStandardOutput;
    const std::string output =
        toStdout ? std::string("standard output") : pathFromArgument(options_->outputFile);
    auto failed = [&](const std::error_code& error) {
        diagnostics_.fatal(shownArgument(output), error);
        status_ = 2;
        return 0;
    };
    // An empty path is named by its option: it has no text of its own to show.
    if (!quiet && output.empty()) {
        diagnostics_.fatal("-o", "empty path");
        status_ = 2;
        return 0;
    }
    const bool nul = options_->nullSeparated;
    ResultsFile results(diagnostics_, {nul ? '\0' : '\n', !nul});
    FirstMatch first(diagnostics_);
    ResultsSink* sink = &first;
    if (!quiet) {
        if (toStdout) {
            results.openStandardOutput();
        } else if (std::error_code error = results.open(output)) {
            return failed(error);
        }
        sink = &results;
    }

    // What the command line asks, in the engine's terms: paths as path text (on
    // Windows the arguments are in the ANSI code page), the pattern the bytes
    // given, and the tuning left to the engine.
    SearchRequest request;
    request.root = pathFromArgument(options_->path);
    request.pattern = pattern_.view();
    request.sink = sink;
    SearchEngine engine(std::move(request));
    // Counting is left out altogether when nobody watches; a progress line
    // drawn where the results go (-o -, or -o /dev/tty) would be mixed into them.
    const bool showProgress = stderrIsTerminal_ && !(results.stream() != nullptr &&
                                                     sameTerminal(results.stream(), stderr));
    std::optional<SearchProgress> progress;
    if (showProgress) progress.emplace(engine.threads());
    std::error_code error;
    {
        std::optional<ProgressMeter> meter;
        if (progress) meter.emplace(*progress, diagnostics_);
        if (options_->path.empty()) {
            // A root that names nothing: found none, as for any root that cannot be searched.
            sink->warning("-p", "empty path");
            error = sink->finish(0);
        } else {
            error = engine.run(progress ? &*progress : nullptr);
        }
    }  // the meter's line is gone before anything else is said
    if (error) return failed(error);
    if (!quiet) {
        if (std::error_code closing = results.close()) return failed(closing);
        // NUL-ended results hold no count; someone watching still sees it.
        if (nul && stderrIsTerminal_) {
            diagnostics_.note("Found: " + std::to_string(results.count()));
        }
    }
    if (options_->path.empty() || engine.rootUnusable()) {
        status_ = 2;
    } else if (quiet) {
        status_ = first.found() ? 0 : 1;
    }
    return 0;
}

}  // namespace trawler
