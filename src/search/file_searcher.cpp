#include "search/file_searcher.h"

#include <optional>
#include <string>
#include <utility>

#include "search/engine/search_engine.h"
#include "search/engine/search_request.h"
#include "search/index/index_filter.h"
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

FileSearcher::FileSearcher(SearchPlan plan, Diagnostics& diagnostics, bool stderrIsTerminal)
    : plan_(std::move(plan)), diagnostics_(diagnostics), stderrIsTerminal_(stderrIsTerminal) {
    if (plan_.buildIndexOnly) {
        buildIndex();
    } else {
        run();
    }
}

FileSearcher::~FileSearcher() = default;

// The filter the plan asks for: its index, loaded for the root, or none.
std::unique_ptr<FileFilter> FileSearcher::filter(const std::string& root,
                                                 const PatternSet& patterns,
                                                 const WalkRules& walk) {
    if (plan_.indexPath.empty()) return nullptr;
    std::unique_ptr<IndexFilter> index =
        IndexFilter::open(plan_.indexPath, root, patterns, plan_.buildIndexOnly, diagnostics_);
    // What such a walk leaves out is not gone: dropped, it would be read
    // again by the next search of the whole tree.
    if (index && walk.any()) index->index().keepEntriesNotMet();
    return index;
}

// Only the index: every file it does not know as it is now is read whole.
void FileSearcher::buildIndex() {
    BuildSink sink(diagnostics_);
    SearchRequest request = std::move(plan_.request);
    request.patterns.patterns = {"\n"};  // any: what is found is not kept
    const std::unique_ptr<FileFilter> index = filter(request.root, request.patterns, request.walk);
    if (!index) return;
    request.sink = &sink;
    request.filter = index.get();
    SearchEngine engine(std::move(request));
    if (std::error_code error = engine.run(nullptr)) {
        diagnostics_.fatal(error.message());
        status_ = ExitStatus::failed;
        return;
    }
    index->finish();
}

void FileSearcher::run() {
    const bool quiet = plan_.output == SearchPlan::Output::none;
    const bool toStdout = plan_.output == SearchPlan::Output::standardOutput;
    const std::string output = toStdout ? std::string("standard output") : plan_.resultsPath;
    auto failed = [&](const std::error_code& error) {
        diagnostics_.fatal(shownArgument(output), error);
        status_ = ExitStatus::failed;
    };
    const bool nul = plan_.nullSeparated;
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

    SearchRequest request = std::move(plan_.request);
    request.sink = sink;
    const std::string root = request.root;
    // Whether a file can be read at all: a root that names nothing, or no
    // pattern, reads none.
    const bool reads = !root.empty() && !plan_.matchesNothing;
    // A pattern in every file leaves every file unread: the index could tell
    // such a run nothing, and learning nothing from it, must not be rewritten
    // without the entries it never met.
    std::unique_ptr<FileFilter> fileFilter;
    if (reads && !request.patterns.inEveryFile())
        fileFilter = filter(root, request.patterns, request.walk);
    request.filter = fileFilter.get();
    SearchEngine engine(std::move(request));
    // Counting is left out altogether when nobody watches; a progress line
    // drawn where the results go (-o -, or -o /dev/tty) would be mixed into them.
    const bool showProgress = stderrIsTerminal_ && !(results.stream() != nullptr &&
                                                     sameTerminal(results.stream(), stderr));
    std::optional<SearchProgress> progress;
    if (showProgress && reads) progress.emplace(engine.threads());
    // Before any thread of the run starts, so that each inherits the mask; it
    // lasts until the results are closed and the index saved.
    SignalStop signals([&engine](int) { engine.stop(); });
    std::error_code error;
    bool rootUnusable = false;
    {
        std::optional<ProgressMeter> meter;
        if (progress) meter.emplace(*progress, diagnostics_);
        if (root.empty()) {
            // A root that names nothing: found none, as for any root that cannot be searched.
            sink->warning("-p", "empty path");
            rootUnusable = true;
            error = sink->finish(0);
        } else if (!reads) {
            // Nothing can match, but a root that cannot be searched is still said.
            const WalkRoot resolved = resolveRoot(boost::filesystem::path(root));
            if (!resolved.ok) {
                sink->warning(
                    resolved.canonical.empty() ? shownArgument(resolved.walked) : resolved.walked,
                    resolved.message);
                rootUnusable = true;
            }
            error = sink->finish(0);
        } else {
            error = engine.run(progress ? &*progress : nullptr);
            rootUnusable = engine.rootUnusable();
        }
        meter.reset();  // the meter's line is gone before anything else is said
    }
    if (error == std::errc::operation_canceled && signals.signal() != 0) {
        // Whole lines only, and no count line: the run did not finish.
        (void)results.close();
        status_ = stoppedBy(signals.signal());
        return;
    }
    if (error == std::errc::broken_pipe) {
        // The reader of the results left (a pipe into head): nothing to say
        // to anyone, and the status a default SIGPIPE would give.
        status_ = ExitStatus::brokenPipe;
        return;
    }
    if (error) return failed(error);
    // The count line is out: the run is complete, and a stop signal from now
    // on only waits for the results to be closed and the index saved.
    signals.hold();
    if (!quiet) {
        if (std::error_code closing = results.close()) {
            if (closing != std::errc::broken_pipe) return failed(closing);
            status_ = ExitStatus::brokenPipe;  // as when the engine meets it
            return;
        }
        // NUL-ended results hold no count; someone watching still sees it.
        if (nul && stderrIsTerminal_) {
            diagnostics_.note("Found: " + std::to_string(results.count()));
        }
    }
    if (fileFilter) fileFilter->finish();
    if (quiet && first.found()) {
        status_ = ExitStatus::completed;
    } else if (rootUnusable || (quiet && first.warned())) {
        // Not found, but not every place was looked in.
        status_ = ExitStatus::failed;
    } else if (quiet) {
        status_ = ExitStatus::notFound;
    }
}

}  // namespace trawler
