#include "dist/search_setup.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "cli/search_options.h"
#include "cli/version.h"
#include "search/file_buffer.h"
#include "search/match/pattern_list.h"
#include "search/output/message_text.h"
#include "search/output/path_display.h"
#include "search/system/platform.h"

namespace trawler::dist {

namespace {

constexpr std::size_t kPatternLimit = std::size_t{1} << 30;

int print(const std::string& text) {
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) return 2;
    return 0;
}

// Every pattern, in the order the one-process search takes them.
bool gatherPatterns(const SearchOptions& options, Diagnostics& diagnostics, PatternSet& set) {
    set.ignoreCase = options.ignoreCase;
    FileBuffer contents;
    auto load = [&](const std::string& path) {
        const std::error_code error = contents.load(path, kPatternLimit);
        if (!error) return true;
        if (error == std::errc::file_too_large) {
            diagnostics.fatal(shownArgument(path), "pattern larger than 1 GiB");
        } else {
            diagnostics.fatal(shownArgument(path), error);
        }
        return false;
    };
    if (!options.inputString.empty()) {
        set.patterns.push_back(options.inputString);
    } else if (!options.inputFile.empty()) {
        if (!load(pathFromArgument(options.inputFile))) return false;
        set.patterns.emplace_back(contents.view());
    }
    set.patterns.insert(set.patterns.end(), options.expressions.begin(), options.expressions.end());
    for (const std::string& argument : options.patternFiles) {
        if (!load(pathFromArgument(argument))) return false;
        for (std::string& line : splitPatternLines(contents.view())) {
            set.patterns.push_back(std::move(line));
        }
    }
    for (const std::string& hex : options.hexPatterns) {
        std::string bytes;
        std::string reason;
        if (!parseHexPattern(hex, bytes, reason)) {
            diagnostics.fatal(shownArgument("--hex=" + hex), reason);
            return false;
        }
        set.patterns.push_back(std::move(bytes));
    }
    return true;
}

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
        return 1;
    }
    const SearchOptions options(argc, argv);
    switch (options.request) {
        case SearchOptions::Request::help:
            return print(helpText());
        case SearchOptions::Request::version:
            return print(std::string("trawler-mpi ") + kVersion + "\n");
        case SearchOptions::Request::search:
            break;
    }
    if (!options.usageError.empty()) {
        diagnostics.fatal(options.usageError);
        return 1;
    }
    // Each rank would keep an index of its own part: none is one answer.
    if (!options.indexFile.empty() || options.buildIndex) {
        diagnostics.fatal(options.buildIndex ? "--build-index" : "--index",
                          "not available in the distributed mode (use trawler)");
        return 2;
    }
    for (const SearchOptions::Ignored& ignored : options.ignored) {
        diagnostics.warn("ignoring '" + shownArgument(ignored.argument) + "'", ignored.reason);
    }
    if (options.mask != kDefaultMask) {
        diagnostics.warn("-m '" + shownArgument(options.mask) + "'",
                         "recorded only, nothing is filtered by it; --include=GLOB filters "
                         "files by name");
    }
    usePathText();
    if (!gatherPatterns(options, diagnostics, setup.patterns)) return 2;
    setup.walk.excludeDirectories = options.excludeDirectories;
    setup.walk.includeFiles = options.includeFiles;
    setup.walk.excludeFiles = options.excludeFiles;
    setup.walk.oneFileSystem = options.oneFileSystem;
    setup.walk.noFollow = options.noFollow;
    setup.walk.maxDepth = options.maxDepth;
    setup.root = pathFromArgument(options.path);
    setup.quiet = options.quiet;
    setup.toStdout = !options.quiet && options.outputFile == kStandardOutput;
    if (!setup.quiet && !setup.toStdout) setup.output = pathFromArgument(options.outputFile);
    setup.nullSeparated = options.nullSeparated;
    if (!setup.quiet && !setup.toStdout && setup.output.empty()) {
        diagnostics.fatal("-o", "empty path");
        return 2;
    }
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
    out.u8(setup.walk.maxDepth ? 1 : 0);
    out.u32(setup.walk.maxDepth.value_or(0));
    out.u8(setup.own.hasIdentity ? 1 : 0);
    out.u64(setup.own.identity.device);
    out.u64(setup.own.identity.inode);
    out.text(setup.own.path);
}

SearchSetup readSetup(WireReader& in) {
    SearchSetup setup;
    setup.patterns.patterns = readList(in);
    setup.patterns.ignoreCase = in.u8() != 0;
    setup.walk.excludeDirectories = readList(in);
    setup.walk.includeFiles = readList(in);
    setup.walk.excludeFiles = readList(in);
    setup.walk.oneFileSystem = in.u8() != 0;
    setup.walk.noFollow = in.u8() != 0;
    const bool depth = in.u8() != 0;
    const std::uint32_t maxDepth = in.u32();
    if (depth) setup.walk.maxDepth = maxDepth;
    setup.own.hasIdentity = in.u8() != 0;
    setup.own.identity.device = in.u64();
    setup.own.identity.inode = in.u64();
    setup.own.path = in.text();
    return setup;
}

}  // namespace trawler::dist
