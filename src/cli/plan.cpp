#include "cli/plan.h"

#include <algorithm>
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/file_buffer.h"
#include "search/index/index_file.h"
#include "search/index/search_index.h"
#include "search/match/pattern_list.h"
#include "search/output/message_text.h"
#include "search/output/path_display.h"
#include "search/system/path_rules.h"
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

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The bytes as --hex takes them: "63 61 66 c3 a9".
std::string hexText(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (!text.empty()) text += ' ';
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

std::string bytesText(std::size_t bytes) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    if (bytes % (1024 * kMiB) == 0) return std::to_string(bytes / (1024 * kMiB)) + " GiB";
    return std::to_string(bytes / kMiB) + " MiB";
}

// A file the command line names, and where it is: its identity if it exists,
// else its directory's identity and its name there, so that two spellings of
// a file yet to be created are told to be one too.
struct Named {
    std::string option;    // "-o", "--index", "-i", "-f"
    std::string argument;  // as given
    std::optional<FileIdentity> file;
    std::optional<FileIdentity> directory;
    std::string name;
    std::string label;  // how to name it, where not by its option

    std::string shown() const {
        if (!label.empty()) return label;
        return option + (option.starts_with("--") ? "=" : " ") + shownArgument(argument);
    }
    bool sameAs(const Named& other) const {
        if (file || other.file) return file && other.file && *file == *other.file;
        return directory && other.directory && *directory == *other.directory && name == other.name;
    }
};

Named named(std::string option, const std::string& argument) {
    Named n{std::move(option), argument, std::nullopt, std::nullopt, {}, {}};
    const std::string path = pathFromArgument(argument);
    FileIdentity identity;
    if (!identify(path, identity)) {
        n.file = identity;
        return n;
    }
    const boost::filesystem::path p(path);
    const std::string parent = p.has_parent_path() ? p.parent_path().string() : std::string(1, '.');
    if (!identify(parent, identity)) {
        n.directory = identity;
        n.name = p.filename().string();
    }
    return n;
}

// Why the file --index names may not be replaced by an index, or empty: it
// is none yet, or it is an index (of any root or version: replaced, with a
// warning, when it cannot be used).
std::string notAnIndex(const std::string& path) {
    FileType type = FileType::Unknown;
    FileIdentity identity;
    if (fileType(path, true, type, identity)) return {};  // none there: it is created
    if (type == FileType::Directory) return "a directory, not a trawler index";
    if (type != FileType::Regular) return "not a regular file, so not a trawler index";
    InputFile file;
    std::string head(kIndexMagic.size(), '\0');
    std::size_t got = 0;
    if (file.open(path, InputFile::Mode::NonBlocking) || file.read(head.data(), head.size(), got)) {
        return {};  // the run says what it cannot read
    }
    head.resize(got);
    // An empty file holds nothing to lose (and a run killed as it began may leave one).
    if (got != 0 && head != kIndexMagic) {
        return "exists and is not a trawler index, so it is left as it is";
    }
    return {};
}

}  // namespace

Planned planSearch(const SearchOptions& options) {
    Planned planned;
    auto refuse = [&](std::string subject, std::string reason) {
        planned.refusal = {std::move(subject), std::move(reason)};
        planned.warnings.clear();
        return std::move(planned);
    };
    if (!options.usageError.empty()) return refuse(options.usageError, {});

    // Said, so that a pattern left out by mistake is not a silent "every file".
    for (const SearchOptions::Ignored& ignored : options.ignored) {
        planned.warnings.push_back(
            {"ignoring '" + shownArgument(ignored.argument) + "'", ignored.reason});
    }
    // Accepted as before, but a mask that looks like a filter is not one.
    if (options.mask != kDefaultMask) {
        planned.warnings.push_back({"-m '" + shownArgument(options.mask) + "'",
                                    "recorded only, nothing is filtered by it; --include=GLOB "
                                    "filters files by name"});
    }

    // Where the arguments come in a code page narrower than the tool's text,
    // what it cannot hold was typed otherwise: a path so typed would name
    // another file, or none, so the run ends. Text patterns (-is, -e) all
    // take one rule: the code page's bytes, as a file saved in it holds them,
    // or the UTF-8 bytes where it cannot hold the text; either way one line
    // says which, since a file in the other encoding holds other bytes.
    const std::string codePage = argumentCodePage();
    std::string inputString = options.inputString;
    std::vector<std::string> expressions = options.expressions;
    if (!codePage.empty()) {
        std::vector<const std::string*> paths = {&options.path, &options.inputFile,
                                                 &options.outputFile, &options.indexFile};
        for (const std::string& file : options.patternFiles) paths.push_back(&file);
        std::string converted;
        for (const std::string* path : paths) {
            if (!textInArgumentCodePage(*path, converted)) {
                return refuse(shownArgument(*path), codePage + " cannot hold this path");
            }
        }
        auto takeText = [&](const std::string& subject, std::string& text) {
            if (isAscii(text)) return;  // the same bytes in either encoding
            if (textInArgumentCodePage(text, converted)) {
                planned.warnings.push_back({subject, "searching for its bytes in " + codePage +
                                                         "; for its UTF-8 bytes give --hex='" +
                                                         hexText(text) + "'"});
                text = converted;
            } else {
                planned.warnings.push_back(
                    {subject, codePage +
                                  " cannot hold the pattern: searching for its UTF-8 bytes "
                                  "(give other bytes with --hex, or in a file with -i or -f)"});
            }
        };
        takeText("-is", inputString);
        for (std::string& expression : expressions) {
            takeText("-e " + shownArgument(expression), expression);
        }
    }

    SearchPlan plan;
    plan.request.root = pathFromArgument(options.path);
    plan.request.walk = options.walk;
    // Switches of the request that need no check beyond their parsing are
    // taken here, as the options hold them.
    plan.request.unique = options.unique;

    plan.indexPath =
        options.indexFile.empty() ? std::string() : pathFromArgument(options.indexFile);
    plan.buildIndexOnly = options.buildIndex;
    if (plan.buildIndexOnly && plan.indexPath.empty()) {
        return refuse("--build-index", "needs --index=FILE");
    }
    plan.nullSeparated = options.nullSeparated;
    if (options.quiet || plan.buildIndexOnly) {
        plan.output = SearchPlan::Output::none;
    } else if (options.outputFile == kStandardOutput) {
        plan.output = SearchPlan::Output::standardOutput;
    } else {
        // An empty path is named by its option: it has no text of its own to show.
        if (options.outputFile.empty()) return refuse("-o", "empty path");
        plan.output = SearchPlan::Output::file;
        plan.resultsPath = pathFromArgument(options.outputFile);
        // Windows: a device's name opens the device, and a name ending in a
        // dot or a space becomes a file its own tools cannot open; the results
        // would be lost either way. NUL alone discards them, as /dev/null does.
        const NameMeaning meaning = nameMeaning(plan.resultsPath);
        switch (meaning.kind) {
            case NameMeaning::Kind::file:
                break;
            case NameMeaning::Kind::nullDevice:
                // In any folder the null device, never a file of that name.
                plan.resultsPath = meaning.device;
                break;
            case NameMeaning::Kind::device:
                return refuse(shownArgument(options.outputFile),
                              "names the device " + meaning.device +
                                  ", not a file (-o NUL discards the results)");
            case NameMeaning::Kind::trimmed:
                return refuse(shownArgument(options.outputFile),
                              "a name ending in a dot or a space, which Windows trims, so its "
                              "own tools cannot open the file");
        }
    }

    // No file may be two of these: the run would destroy what it reads, or
    // lose what it writes. Only -i may be the results file, as the pattern is
    // read before that is truncated.
    std::vector<Named> files;
    // The index's journal beside it is written too, and is no results or
    // pattern file either.
    if (!plan.indexPath.empty()) {
        files.push_back(named("--index", SearchIndex::journalPathOf(options.indexFile)));
        files.back().label = "the journal of --index=" + shownArgument(options.indexFile);
    }
    if (plan.output == SearchPlan::Output::file) files.push_back(named("-o", options.outputFile));
    if (!plan.indexPath.empty()) files.push_back(named("--index", options.indexFile));
    if (!options.inputFile.empty()) files.push_back(named("-i", options.inputFile));
    for (const std::string& file : options.patternFiles) {
        if (!file.empty()) files.push_back(named("-f", file));
    }
    for (std::size_t b = 1; b < files.size(); ++b) {
        for (std::size_t a = 0; a < b; ++a) {
            if (files[a].option == "-o" && files[b].option == "-i") continue;
            if (files[b].sameAs(files[a])) {
                return refuse(files[b].shown(), "the same file as " + files[a].shown());
            }
        }
    }
    if (!plan.indexPath.empty()) {
        if (std::string why = notAnIndex(plan.indexPath); !why.empty()) {
            return refuse(shownArgument(options.indexFile), std::move(why));
        }
    }

    // Every pattern, read and checked now. An unreadable pattern file ends the
    // run: searching without it would report files it was meant to rule out,
    // or every file.
    std::vector<std::string>& patterns = plan.request.patterns.patterns;
    plan.request.patterns.ignoreCase = options.ignoreCase;
    const std::size_t limit = patternLimit();
    FileBuffer contents;
    std::optional<Message> unreadable;
    auto load = [&](const std::string& argument) {
        const std::error_code error = contents.load(pathFromArgument(argument), limit);
        if (!error) return true;
        unreadable =
            Message{shownArgument(argument), error == std::errc::file_too_large
                                                 ? "pattern larger than " + bytesText(limit)
                                                 : error.message()};
        return false;
    };
    if (!inputString.empty()) {
        patterns.push_back(inputString);
    } else if (!options.inputFile.empty()) {
        if (!load(options.inputFile)) return refuse(unreadable->subject, unreadable->reason);
        patterns.emplace_back(contents.view());
    }
    patterns.insert(patterns.end(), std::make_move_iterator(expressions.begin()),
                    std::make_move_iterator(expressions.end()));
    for (const std::string& argument : options.patternFiles) {
        if (!load(argument)) return refuse(unreadable->subject, unreadable->reason);
        for (std::string& line : splitPatternLines(contents.view())) {
            patterns.push_back(std::move(line));
        }
    }
    for (const std::string& hex : options.hexPatterns) {
        std::string bytes;
        std::string reason;
        (void)parseHexPattern(hex, bytes, reason);  // checked as it was parsed
        patterns.push_back(std::move(bytes));
    }
    // Lists without a line give no pattern, as grep reads them: where only
    // such lists give the patterns, no file matches. With no pattern given
    // at all, the pattern is the empty one, in every file.
    plan.matchesNothing = patterns.empty() && !options.patternFiles.empty();
    planned.plan = std::move(plan);
    return planned;
}

}  // namespace trawler
