#include "search/file_searcher.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "search/engine/search_engine.h"
#include "search/engine/search_request.h"
#include "search/file_buffer.h"
#include "search/index/search_index.h"
#include "search/match/pattern_list.h"
#include "search/output/first_match.h"
#include "search/output/message_text.h"
#include "search/output/path_display.h"
#include "search/output/progress_meter.h"
#include "search/output/results_file.h"
#include "search/system/platform.h"
#include "search/system/signal_stop.h"
#include "search/walker.h"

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

// Where a run that only builds the index sends what it finds: nowhere, but
// its warnings to the diagnostics, as a search's would reach the results file.
class BuildSink final : public ResultsSink {
  public:
    explicit BuildSink(Diagnostics& diagnostics) : diagnostics_(diagnostics) {}
    std::error_code result(std::string_view) override { return {}; }
    void warning(std::string_view subject, std::string_view reason) override {
        diagnostics_.warn(subject, reason);
    }
    std::error_code finish(long long) override { return {}; }

  private:
    Diagnostics& diagnostics_;
};

}  // namespace

FileSearcher::FileSearcher(const SearchOptions* options, Diagnostics& diagnostics,
                           bool stderrIsTerminal)
    : options_(options), diagnostics_(diagnostics), stderrIsTerminal_(stderrIsTerminal) {
    if (gatherPatterns()) run();
}

FileSearcher::~FileSearcher() = default;

// Every pattern the options give, read and checked before the results file
// is created, so "-i" or "-f" and "-o" may name the same file. An unreadable
// pattern file or a malformed hex pattern ends the run: searching without it
// would report files it was meant to rule out, or every file.
bool FileSearcher::gatherPatterns() {
    std::vector<std::string>& patterns = patterns_.patterns;
    patterns_.ignoreCase = options_->ignoreCase;
    // Each pattern file is held to the same limit, so that what fits leaves
    // room for the workers' buffers.
    const std::size_t limit = patternLimit();
    FileBuffer contents;
    auto load = [&](const std::string& path) {
        const std::error_code error = contents.load(path, limit);
        if (!error) return true;
        if (error == std::errc::file_too_large) {
            diagnostics_.fatal(shownArgument(path), "pattern larger than " + bytesText(limit));
        } else {
            diagnostics_.fatal(shownArgument(path), error);
        }
        status_ = 2;
        return false;
    };
    if (!options_->inputString.empty()) {
        patterns.push_back(options_->inputString);
    } else if (!options_->inputFile.empty()) {
        if (!load(pathFromArgument(options_->inputFile))) return false;
        patterns.emplace_back(contents.view());
    }
    patterns.insert(patterns.end(), options_->expressions.begin(), options_->expressions.end());
    for (const std::string& argument : options_->patternFiles) {
        if (!load(pathFromArgument(argument))) return false;
        for (std::string& line : splitPatternLines(contents.view())) {
            patterns.push_back(std::move(line));
        }
    }
    for (const std::string& hex : options_->hexPatterns) {
        std::string bytes;
        std::string reason;
        if (!parseHexPattern(hex, bytes, reason)) {
            diagnostics_.fatal(shownArgument("--hex=" + hex), reason);
            status_ = 2;
            return false;
        }
        patterns.push_back(std::move(bytes));
    }
    return true;
}

// The index the options name, loaded for the root, or none: any index that
// cannot be used is said so once, and the run reads every file.
void FileSearcher::openIndex(const std::string& root, std::optional<SearchIndex>& index) {
    if (options_->indexFile.empty()) return;
    const std::string path = pathFromArgument(options_->indexFile);
    if (!stampsSupported()) {
        diagnostics_.warn(shownArgument(path), "no index on this system; every file is read");
        return;
    }
    const WalkRoot resolved = resolveRoot(boost::filesystem::path(root));
    if (!resolved.ok) return;  // the search says why
    index.emplace(path);
    const std::string why = index->load(resolved.canonical);
    if (!why.empty()) diagnostics_.warn(shownArgument(path), why + "; every file is read");
}

void FileSearcher::saveIndex(SearchIndex& index) {
    if (std::error_code error = index.save()) {
        diagnostics_.warn(shownArgument(index.path()), "not written: " + error.message());
    }
}

// Only the index: every file it does not know as it is now is read whole.
int FileSearcher::buildIndex() {
    if (options_->indexFile.empty()) {
        diagnostics_.fatal("--build-index", "needs --index=FILE");
        status_ = 1;
        return 0;
    }
    const std::string root = pathFromArgument(options_->path);
    std::optional<SearchIndex> index;
    openIndex(root, index);
    if (!index) return 0;
    BuildSink sink(diagnostics_);
    SearchRequest request;
    request.root = root;
    request.patterns.patterns = {"\n"};  // any: what is found is not kept
    request.sink = &sink;
    request.index = &*index;
    index->begin(request.patterns, true);
    SearchEngine engine(std::move(request));
    if (std::error_code error = engine.run(nullptr)) {
        diagnostics_.fatal(error.message());
        status_ = 2;
        return 0;
    }
    saveIndex(*index);
    return 0;
}

int FileSearcher::run() {
    if (options_->buildIndex) return buildIndex();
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
    // given (none: the empty pattern), and the tuning left to the engine.
    SearchRequest request;
    request.root = pathFromArgument(options_->path);
    request.patterns = std::move(patterns_);
    request.sink = sink;
    // Globs are matched against names as listed, which are path text too.
    request.walk.excludeDirectories = options_->excludeDirectories;
    request.walk.includeFiles = options_->includeFiles;
    request.walk.excludeFiles = options_->excludeFiles;
    request.walk.oneFileSystem = options_->oneFileSystem;
    request.walk.noFollow = options_->noFollow;
    request.walk.maxDepth = options_->maxDepth;
    std::optional<SearchIndex> index;
    if (!options_->path.empty()) openIndex(request.root, index);
    if (index) {
        index->begin(request.patterns, false);
        request.index = &*index;
    }
    SearchEngine engine(std::move(request));
    // Counting is left out altogether when nobody watches; a progress line
    // drawn where the results go (-o -, or -o /dev/tty) would be mixed into them.
    const bool showProgress = stderrIsTerminal_ && !(results.stream() != nullptr &&
                                                     sameTerminal(results.stream(), stderr));
    std::optional<SearchProgress> progress;
    if (showProgress) progress.emplace(engine.threads());
    std::error_code error;
    int signal = 0;
    {
        // Before any thread of the run starts, so that each inherits the mask.
        const SignalStop signals([&engine](int) { engine.stop(); });
        std::optional<ProgressMeter> meter;
        if (progress) meter.emplace(*progress, diagnostics_);
        if (options_->path.empty()) {
            // A root that names nothing: found none, as for any root that cannot be searched.
            sink->warning("-p", "empty path");
            error = sink->finish(0);
        } else {
            error = engine.run(progress ? &*progress : nullptr);
        }
        meter.reset();  // the meter's line is gone before anything else is said
        signal = signals.signal();
    }
    if (error == std::errc::operation_canceled && signal != 0) {
        // Whole lines only, and no count line: the run did not finish.
        (void)results.close();
        status_ = SignalStop::exitStatus(signal);
        return 0;
    }
    if (error == std::errc::broken_pipe) {
        // The reader of the results left (a pipe into head): nothing to say
        // to anyone, and the status a default SIGPIPE would give.
        status_ = SignalStop::kBrokenPipeStatus;
        return 0;
    }
    if (error) return failed(error);
    if (!quiet) {
        if (std::error_code closing = results.close()) return failed(closing);
        // NUL-ended results hold no count; someone watching still sees it.
        if (nul && stderrIsTerminal_) {
            diagnostics_.note("Found: " + std::to_string(results.count()));
        }
    }
    if (index) saveIndex(*index);
    if (options_->path.empty() || engine.rootUnusable()) {
        status_ = 2;
    } else if (quiet) {
        status_ = first.found() ? 0 : 1;
    }
    return 0;
}

}  // namespace trawler
