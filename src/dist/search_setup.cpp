/*
 * Turns the command line into the setup of a distributed search and carries that setup between
 * ranks. prepareSearch either fills the setup and returns none, or returns an exit status and
 * leaves the setup as it was. writeSetup and readSetup flatten and rebuild the part the other
 * ranks need. The stream carries no field names or tags, so both must handle the same fields in
 * the same order and widths.
 */
#include "dist/search_setup.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "cli/plan.h"
#include "cli/search_options.h"
#include "cli/version.h"
#include "search/exit_status.h"
#include "search/file_searcher.h"
#include "search/output/message_text.h"
#include "search/output/path_display.h"
#include "search/system/platform.h"

namespace trawler::dist {

namespace {

// Flushes before returning, since stdout may be buffered: a write that fails, as on a full disk,
// then shows in the status.
int print(const std::string& text) {
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) return 2;
    return 0;
}

// The count goes first, then each string with its own length, so an entry may be empty or hold any
// byte without a separator.
void writeList(WireWriter& out, const std::vector<std::string>& list) {
    out.u32(static_cast<std::uint32_t>(list.size()));
    for (const std::string& text : list) out.text(text);
}

std::vector<std::string> readList(WireReader& in) {
    std::vector<std::string> list(in.u32());
    for (std::string& text : list) text = in.text();
    return list;
}

}  // namespace

std::optional<int> prepareSearch(int argc, char** argv, Diagnostics& diagnostics,
                                 SearchSetup& setup) {
    if (argc < 2) {
        std::fputs(kUsage, stdout);
        return code(ExitStatus::noArguments);
    }
    const SearchOptions options(argc, argv);
    // A usage error outranks a request for help or the version: control then goes on to planSearch
    // with the options as they are.
    if (options.request != SearchOptions::Request::search && options.usageError.empty()) {
        return print(options.request == SearchOptions::Request::help
                         ? helpText()
                         : std::string("trawler-mpi ") + kVersion + "\n");
    }
    usePathText();
    // The one-process plan step: the same refusals, warnings and patterns.
    Planned planned = planSearch(options);
    if (!planned.plan) {
        if (planned.refusal.reason.empty()) {
            diagnostics.fatal(planned.refusal.subject);
        } else {
            diagnostics.fatal(planned.refusal.subject, planned.refusal.reason);
        }
        return code(ExitStatus::failed);
    }
    SearchPlan& plan = *planned.plan;
    // Each rank would keep an index of its own part: none is one answer.
    if (!plan.indexPath.empty()) {
        diagnostics.fatal(plan.buildIndexOnly ? "--build-index" : "--index",
                          "not available in the distributed mode (use trawler)");
        return code(ExitStatus::failed);
    }
    for (const Message& warning : planned.warnings) {
        diagnostics.warn(warning.subject, warning.reason);
    }
    // Nothing can match: no file is read, so there is nothing to share out.
    if (plan.matchesNothing) {
        // The searcher takes the whole plan, so this branch has to return before the moves below
        // take it apart.
        const FileSearcher searcher(std::move(plan), diagnostics);
        return code(searcher.exitStatus());
    }
    setup.patterns = std::move(plan.request.patterns);
    setup.walk = std::move(plan.request.walk);
    setup.root = std::move(plan.request.root);
    setup.quiet = plan.output == SearchPlan::Output::none;
    setup.toStdout = plan.output == SearchPlan::Output::standardOutput;
    setup.output = std::move(plan.resultsPath);
    setup.nullSeparated = plan.nullSeparated;
    setup.unique = plan.request.unique;
    return std::nullopt;
}

void writeSetup(WireWriter& out, const SearchSetup& setup) {
    writeList(out, setup.patterns.patterns);
    out.u8(setup.patterns.ignoreCase ? 1 : 0);
    writeList(out, setup.walk.excludeDirectories);
    writeList(out, setup.walk.includeFiles);
    writeList(out, setup.walk.excludeFiles);
    out.u8(setup.walk.oneFileSystem ? 1 : 0);
    out.u8(setup.walk.noFollow ? 1 : 0);
    // An optional depth takes two fields, so that no limit and a limit of 0 stay apart: no limit
    // is sent as 0, 0, a limit of 0 as 1, 0, and a limit of 3 as 1, 3.
    out.u8(setup.walk.maxDepth ? 1 : 0);
    out.u32(setup.walk.maxDepth.value_or(0));
    // prepareSearch does not set own, so it must be filled in before this call for the other ranks
    // to learn of the results file.
    out.u8(setup.own.hasIdentity ? 1 : 0);
    out.u64(setup.own.identity.device);
    out.u64(setup.own.identity.inode);
    out.text(setup.own.path);
}

SearchSetup readSetup(WireReader& in) {
    // The root, the output path and the output flags are not in the stream, so they keep their
    // defaults in the setup returned.
    SearchSetup setup;
    setup.patterns.patterns = readList(in);
    setup.patterns.ignoreCase = in.u8() != 0;
    setup.walk.excludeDirectories = readList(in);
    setup.walk.includeFiles = readList(in);
    setup.walk.excludeFiles = readList(in);
    setup.walk.oneFileSystem = in.u8() != 0;
    setup.walk.noFollow = in.u8() != 0;
    const bool depth = in.u8() != 0;
    // Read even when the flag is 0, because the writer always sends it; skipping it would shift
    // each later field by four bytes.
    const std::uint32_t maxDepth = in.u32();
    if (depth) setup.walk.maxDepth = maxDepth;
    setup.own.hasIdentity = in.u8() != 0;
    setup.own.identity.device = in.u64();
    setup.own.identity.inode = in.u64();
    setup.own.path = in.text();
    return setup;
}

}  // namespace trawler::dist
