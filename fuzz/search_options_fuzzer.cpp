// Fuzzes the command line on arbitrary argument vectors (the input split on
// NUL bytes) against a small model written here: of the grammar, which
// SearchOptions parses, and of the plan step, which planSearch takes. The
// plan step runs in a scratch directory of a few files (a hard link, an
// index, a directory among them) whenever every file the arguments name is
// one of those; it must either refuse, leaving every byte of them as it
// was, or plan exactly the search the model expects.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/plan.h"
#include "cli/search_options.h"
#include "search/match/glob.h"
#include "search/output/message_text.h"

using trawler::SearchOptions;

namespace {

namespace stdfs = std::filesystem;

// The scratch directory's files, and the names that may stand for a file in
// an argument for the plan step to be run.
const std::map<std::string, std::string> kFiles = {
    {"a", "alpha\n"},
    {"b", ""},
    {"c", "one\r\ntwo\r"},
    {"idx", std::string("TRAWLIDX\x02\0\0\0", 12)},
    {"readme", "# not an index\n"},
};
// Several entries are two names for one place, so that clashes can occur: link and ./a reach a,
// while new and ./new both name a file that is not there.
const char* const kNames[] = {"a",    "b",   "c",   "idx",   "readme", "dir",
                              "link", "new", "./a", "./new", "-"};

// The comparison is by exact spelling: "./b" reaches a scratch file too, but is not listed, so an
// input using it skips the plan step.
bool scratchName(const std::string& name) {
    for (const char* n : kNames) {
        if (name == n) return true;
    }
    return false;
}

// A file that cannot be opened reads as empty, so callers that must tell the two apart test for a
// regular file first.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Makes the scratch directory the working directory, once.
void enterScratch() {
    // The initializer of a function-local static runs once per process, so later inputs reuse the
    // directory. The working directory stays changed from then on, which is what lets the rest of
    // the model use bare names.
    static const bool entered = [] {
        // Static because mkdtemp writes the final name into it and the exit handler, a lambda
        // without captures, reads it after this function has returned.
        static char dir[] = "/tmp/trawler-fuzz-XXXXXX";
        if (::mkdtemp(dir) == nullptr || ::chdir(dir) != 0) std::abort();
        // Gone with the process, however many inputs it ran.
        std::atexit([] {
            // With an error_code, a failed removal is dropped instead of thrown out of an exit
            // handler, which would end in std::terminate.
            std::error_code ignored;
            stdfs::remove_all(dir, ignored);
        });
        for (const auto& [name, bytes] : kFiles) {
            // The temporary stream closes at the end of the statement, so the bytes are in the
            // file before anything reads it.
            std::ofstream(name, std::ios::binary) << bytes;
        }
        stdfs::create_directory("dir");
        // Has to follow the loop that writes a. The two names then share one inode, which place()
        // reports as one file.
        stdfs::create_hard_link("a", "link");
        return true;
    }();
    (void)entered;
}

// Every entry of the scratch directory with its bytes ("<dir>" for a directory).
std::map<std::string, std::string> scratchNow() {
    // Keyed by name, so comparing two snapshots shows files added, removed or rewritten. Only the
    // top level is listed: what lies inside dir is not looked at, nor are timestamps.
    std::map<std::string, std::string> now;
    for (const auto& entry : stdfs::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        now[name] = entry.is_directory() ? "<dir>" : readAll(name);
    }
    return now;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

void check(const char* field, const std::string& got, const std::string& want) {
    if (got == want) return;
    fail(std::string(field) + ": got \"" + got + "\", the model gives \"" + want + "\"");
}

// Why a glob is refused: the glob matcher's own verdict, which its tests
// pin down; what this model checks is that the plan says it for every glob
// row and for nothing else.
std::string globWhy(std::string_view glob) { return trawler::globError(glob); }

// Returns the reason for refusal, or an empty string when the text is good. Blanks are dropped
// before digits are paired, so "4 1 0a" becomes 410a and gives the bytes 0x41 and 0x0a. A bad
// character is reported before an odd count: "4g" names the g. Decoded bytes are appended to
// *bytes, if given, only once all checks have passed.
std::string hexWhy(std::string_view hex, std::string* bytes = nullptr) {
    std::string digits;
    for (const char c : hex) {
        if (c == ' ' || c == '\t') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return "not a hex digit: '" + std::string(1, c) + "'";
        }
        digits += c;
    }
    if (digits.size() % 2 != 0) return "odd number of hex digits";
    // Zero digits count as even, so an empty or all-blank value gets past the test above and is
    // caught here.
    if (digits.empty()) return "no hex digits (the empty pattern is -is '')";
    if (bytes != nullptr) {
        for (std::size_t i = 0; i < digits.size(); i += 2) {
            // stoi cannot throw here: both characters are known hex digits, so the value lies in 0
            // to 255.
            bytes->push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        }
    }
    return {};
}

// A second, independent reading of the command line. The constructor walks the arguments and
// classifies each through switchFor, textFor and listFor, which return a pointer to the field an
// option writes, so one table serves both to recognise an option and to store it. The defaults
// must equal those of SearchOptions, since the fields are compared even when no option sets them.
struct Model {
    std::string path = "./";
    std::string mask = "*.*";
    std::string inputFile;
    std::string inputString;
    std::string outputFile = "results.txt";
    std::string indexFile;
    // The switches, the depth and the glob lists are not compared one by one after parsing; a
    // difference in them shows only through the plan.
    bool quiet = false, nullSeparated = false, unique = false, ignoreCase = false,
         buildIndex = false;
    bool oneFileSystem = false, noFollow = false;
    // Unset means no limit, which is different from a limit of 0.
    std::optional<std::uint32_t> maxDepth;
    std::vector<std::string> expressions, patternFiles, hexPatterns;
    std::vector<std::string> excludeDirectories, includeFiles, excludeFiles;
    SearchOptions::Request request = SearchOptions::Request::search;
    std::vector<std::string> ignored;  // "argument: reason"
    std::string usageError;            // the first

    // Only the first error is kept, yet parsing goes on, so later arguments still fill fields that
    // are compared. The stored text contains at least ": ", so an empty usageError reliably means
    // no error.
    void refuse(std::string_view subject, const std::string& reason) {
        if (usageError.empty()) usageError = trawler::shownArgument(subject) + ": " + reason;
    }

    explicit Model(const std::vector<std::string>& args) {
        // Element 0 is examined too, but never an error nor ignored; an option
        // takes the next element whatever it is; a later occurrence wins.
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string_view arg = args[i];
            const bool dashes = arg.starts_with("--");
            // Only a double-dash argument is split, at its first '=': "--index=a=b" gives the
            // value "a=b", while "-p=x" stays whole and ends up ignored as not an option.
            const std::size_t equals = dashes ? arg.find('=') : std::string::npos;
            const std::string_view name = arg.substr(0, equals);
            if (bool* on = switchFor(arg)) {
                *on = true;
            } else if (equals != std::string::npos && takesValue(name)) {
                set(name, arg.substr(equals + 1));
            } else if (takesValue(arg) && i + 1 < args.size()) {
                set(arg, args[++i]);
            } else if (i == 0) {
                // Comes before the test for requests, so --help as element 0 asks for nothing.
                continue;
            } else if (dashes && switchFor(name) != nullptr) {
                // Reached by the likes of "--quiet=1": the whole argument is no switch, but the
                // part before '=' is.
                refuse(name, "takes no value");
            } else if (takesValue(arg)) {
                // A value option gets this far only as the last element. The long form is then an
                // error, the short form merely ignored.
                if (dashes) {
                    refuse(arg, "needs a value");
                } else {
                    ignored.push_back(args[i] + ": no value follows it");
                }
            } else if (const auto asked = asks(arg)) {
                // The first request wins: "--version --help" asks for the version. The loop does
                // not stop here, so later errors are still collected.
                if (request == SearchOptions::Request::search) request = *asked;
            } else if (dashes) {
                // The bare words were taken by asks() above, so only forms with '=' arrive here,
                // such as "--help=x".
                if (name == "--help" || name == "--version") {
                    refuse(name, "takes no value");
                } else {
                    refuse(arg, "unknown option (--help lists them)");
                }
            } else {
                // Stray words and empty arguments end here; neither is an error.
                ignored.push_back(args[i] + ": not an option");
            }
        }
    }

    static std::optional<SearchOptions::Request> asks(std::string_view arg) {
        if (arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?") {
            return SearchOptions::Request::help;
        }
        if (arg == "--version") return SearchOptions::Request::version;
        return std::nullopt;
    }

    bool* switchFor(std::string_view name) {
        if (name == "-q" || name == "--quiet") return &quiet;
        if (name == "--null") return &nullSeparated;
        if (name == "--unique") return &unique;
        if (name == "--ignore-case") return &ignoreCase;
        if (name == "--build-index") return &buildIndex;
        if (name == "--one-file-system") return &oneFileSystem;
        if (name == "--no-follow") return &noFollow;
        return nullptr;
    }

    std::vector<std::string>* listFor(std::string_view name) {
        if (name == "-e") return &expressions;
        if (name == "-f") return &patternFiles;
        if (name == "--hex") return &hexPatterns;
        if (name == "--exclude-dir") return &excludeDirectories;
        if (name == "--include") return &includeFiles;
        if (name == "--exclude") return &excludeFiles;
        return nullptr;
    }

    std::string* textFor(std::string_view name) {
        if (name == "-p") return &path;
        if (name == "-m") return &mask;
        if (name == "-i") return &inputFile;
        if (name == "-is" || name == "-s") return &inputString;
        if (name == "-o") return &outputFile;
        if (name == "--index") return &indexFile;
        return nullptr;
    }

    // --max-depth is named separately because it holds a number and so is in neither lookup table.
    bool takesValue(std::string_view name) {
        return textFor(name) != nullptr || listFor(name) != nullptr || name == "--max-depth";
    }

    // Call only with a name that takesValue() accepts: the last branch dereferences what listFor()
    // returns. A refused value is not stored, so an earlier good one stays.
    void set(std::string_view name, std::string_view value) {
        // An error reads the same however the value was given: "--hex zz" is reported as
        // "--hex=zz".
        const std::string subject = std::string(name) + "=" + std::string(value);
        if (name == "--max-depth") {
            // Testing the characters first rules out signs and blanks, which stoull would accept,
            // and ten digits cannot overflow it. The range test below then takes 4294967295 and
            // refuses 4294967296.
            const bool digits = !value.empty() && value.size() <= 10 &&
                                value.find_first_not_of("0123456789") == std::string::npos;
            if (digits && std::stoull(std::string(value)) <= UINT32_MAX) {
                maxDepth = static_cast<std::uint32_t>(std::stoull(std::string(value)));
            } else {
                refuse(name,
                       "'" + std::string(value) + "' is not a number of levels (0 to 4294967295)");
            }
            return;
        }
        // The text is checked here but stored as typed; expectedPlan decodes it.
        if (name == "--hex") {
            if (const std::string why = hexWhy(value); !why.empty()) return refuse(subject, why);
        }
        if (name == "--exclude-dir" || name == "--include" || name == "--exclude") {
            if (const std::string why = globWhy(value); !why.empty()) return refuse(subject, why);
        }
        if (std::string* text = textFor(name)) {
            *text = value;
        } else {
            listFor(name)->emplace_back(value);
        }
    }
};

// A file's place: its identity, or, not there, its directory's and its name.
std::string place(const std::string& name) {
    // stat gives device and inode, so hard links to one file compare equal. The prefixes "file"
    // and "in ." keep existing and absent files from being confused.
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0) {
        return "file " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    const std::string base = name.starts_with("./") ? name.substr(2) : name;
    return "in . " + base;
}

// The plan the model expects of a command line the grammar took, or none
// where it must be refused; the scratch directory is the working directory.
std::optional<trawler::SearchPlan> expectedPlan(const Model& m) {
    // Only whether a plan is refused is compared, not why, so the order of the refusals below is
    // free. The mask from -m has no part in the plan.
    trawler::SearchPlan plan;
    plan.request.root = m.path;
    trawler::WalkRules& walk = plan.request.walk;
    walk.excludeDirectories = m.excludeDirectories;
    walk.includeFiles = m.includeFiles;
    walk.excludeFiles = m.excludeFiles;
    walk.oneFileSystem = m.oneFileSystem;
    walk.noFollow = m.noFollow;
    walk.maxDepth = m.maxDepth;
    plan.indexPath = m.indexFile;
    plan.buildIndexOnly = m.buildIndex;
    plan.nullSeparated = m.nullSeparated;
    plan.request.unique = m.unique;
    if (m.buildIndex && m.indexFile.empty()) return std::nullopt;
    // With no results to write, -o is not examined: it may be empty or name the same file as
    // another option.
    if (m.quiet || m.buildIndex) {
        plan.output = trawler::SearchPlan::Output::none;
    } else if (m.outputFile == "-") {
        plan.output = trawler::SearchPlan::Output::standardOutput;
    } else if (m.outputFile.empty()) {
        return std::nullopt;
    } else {
        plan.resultsPath = m.outputFile;
    }
    std::vector<std::pair<std::string, std::string>> named;  // option, place
    if (plan.output == trawler::SearchPlan::Output::file) {
        named.emplace_back("-o", place(m.outputFile));
    }
    if (!m.indexFile.empty()) named.emplace_back("--index", place(m.indexFile));
    if (!m.inputFile.empty()) named.emplace_back("-i", place(m.inputFile));
    for (const std::string& f : m.patternFiles) {
        // An empty name has no place to compare; it is refused further down as unreadable.
        if (!f.empty()) named.emplace_back("-f", place(f));
    }
    // Compares each pair once. Two -f options naming a and link are refused, since both are one
    // file.
    for (std::size_t b = 1; b < named.size(); ++b) {
        for (std::size_t a = 0; a < b; ++a) {
            // Results may replace the file the pattern was read from. The test relies on -o being
            // added to the list before -i.
            if (named[a].first == "-o" && named[b].first == "-i") continue;
            if (named[a].second == named[b].second) return std::nullopt;
        }
    }
    if (!m.indexFile.empty() && stdfs::exists(m.indexFile)) {
        if (!stdfs::is_regular_file(m.indexFile)) return std::nullopt;
        const std::string bytes = readAll(m.indexFile);
        // An index path may be absent, empty or start with the index signature, so b and idx pass
        // and readme is refused.
        if (!bytes.empty() && !bytes.starts_with("TRAWLIDX")) return std::nullopt;
    }
    auto readable = [](const std::string& name) { return stdfs::is_regular_file(name); };
    std::vector<std::string>& patterns = plan.request.patterns.patterns;
    plan.request.patterns.ignoreCase = m.ignoreCase;
    // A non-empty -is hides -i, whose file then need not be readable. Otherwise the whole input
    // file, line ends included, is one pattern, and an empty file gives one empty pattern.
    if (!m.inputString.empty()) {
        patterns.push_back(m.inputString);
    } else if (!m.inputFile.empty()) {
        if (!readable(m.inputFile)) return std::nullopt;
        patterns.push_back(readAll(m.inputFile));
    }
    // The order is fixed by kind, whatever the order on the command line, and the comparison of
    // plans depends on it.
    patterns.insert(patterns.end(), m.expressions.begin(), m.expressions.end());
    for (const std::string& f : m.patternFiles) {
        if (!readable(f)) return std::nullopt;
        std::string bytes = readAll(f);
        // Lines end at LF; a CR before it, or ending the file, ends the line too.
        while (!bytes.empty()) {
            // For "one\r\ntwo\r" the first pass takes "one\r" and the second "two\r", each losing
            // its CR. A final LF adds no empty pattern, as nothing is left after it.
            std::size_t end = bytes.find('\n');
            std::string line = bytes.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            patterns.push_back(line);
            // Without the npos case, end + 1 would wrap to 0, erase nothing and loop forever.
            bytes.erase(0, end == std::string::npos ? bytes.size() : end + 1);
        }
    }
    for (const std::string& hex : m.hexPatterns) {
        std::string bytes;
        // The verdict can be dropped: a bad value was already a usage error, and such command
        // lines do not get this far.
        hexWhy(hex, &bytes);
        patterns.push_back(bytes);
    }
    // "-f b" names a file without lines and so matches nothing, which differs from giving no
    // pattern option at all.
    plan.matchesNothing = patterns.empty() && !m.patternFiles.empty();
    return plan;
}

// Ending each item with a line feed, not just separating them, keeps an empty list distinct from a
// list holding one empty string.
std::string joined(const std::vector<std::string>& list) {
    std::string all;
    for (const std::string& item : list) all += item + '\n';
    return all;
}

// Plans are compared as this text, so a field left out here goes unchecked; a new one must be
// added both here and in expectedPlan.
std::string shownPlan(const trawler::SearchPlan& p) {
    const trawler::WalkRules& w = p.request.walk;
    return "root " + p.request.root + "\npatterns " + joined(p.request.patterns.patterns) +
           (p.request.patterns.ignoreCase ? "ignoring case\n" : "") + "exclude-dir " +
           joined(w.excludeDirectories) + "include " + joined(w.includeFiles) + "exclude " +
           joined(w.excludeFiles) + (w.oneFileSystem ? "one file system\n" : "") +
           (w.noFollow ? "no follow\n" : "") +
           (w.maxDepth ? "depth " + std::to_string(*w.maxDepth) + "\n" : "") +
           (p.matchesNothing ? "matches nothing\n" : "") + "output " +
           std::to_string(static_cast<int>(p.output)) + " " + p.resultsPath +
           (p.nullSeparated ? " null" : "") + (p.request.unique ? " unique" : "") + "\nindex " +
           p.indexPath + (p.buildIndexOnly ? " build only" : "") + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Starts with one element, so empty input still gives one empty argument. Each NUL opens
    // another: "x\0-p\0a" becomes x, -p and a, with x in the place of the program name.
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.emplace_back();
        } else {
            args.back().push_back(static_cast<char>(data[i]));
        }
    }
    // As main gets it: argv[argc] is a null pointer.
    std::vector<const char*> argv;
    argv.reserve(args.size() + 1);
    // The pointers lead into the strings of args, which must not change from here on.
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);

    const SearchOptions options(static_cast<std::int32_t>(args.size()), argv.data());
    const Model model(args);
    check("-p", options.path, model.path);
    check("-m", options.mask, model.mask);
    check("-i", options.inputFile, model.inputFile);
    check("-is", options.inputString, model.inputString);
    check("-o", options.outputFile, model.outputFile);
    check("--index", options.indexFile, model.indexFile);
    check("-e", joined(options.expressions), joined(model.expressions));
    check("-f", joined(options.patternFiles), joined(model.patternFiles));
    check("--hex", joined(options.hexPatterns), joined(model.hexPatterns));
    check("request", std::to_string(static_cast<int>(options.request)),
          std::to_string(static_cast<int>(model.request)));
    check("usage error", options.usageError, model.usageError);
    std::string ignored, expected;
    for (const SearchOptions::Ignored& i : options.ignored) {
        ignored += i.argument + ": " + i.reason + "\n";
    }
    for (const std::string& i : model.ignored) expected += i + "\n";
    check("ignored", ignored, expected);

    // The plan step, where every file named is one of the scratch directory's.
    if (!model.usageError.empty() || model.request != SearchOptions::Request::search) return 0;
    // The names are gathered and tested before the plan step runs, so it is not handed a file
    // option that leads outside the scratch directory.
    std::vector<std::string> files = model.patternFiles;
    files.push_back(model.inputFile);
    files.push_back(model.indexFile);
    if (!model.quiet) files.push_back(model.outputFile);
    for (const std::string& file : files) {
        // results.txt is let through as the default of -o; without that, a command line with no -o
        // would hardly reach the plan step.
        if (!file.empty() && file != "results.txt" && !scratchName(file)) return 0;
    }
    enterScratch();
    const std::map<std::string, std::string> before = scratchNow();
    const trawler::Planned planned = trawler::planSearch(options);
    // Checked before the verdict is looked at, so it holds for refusals and plans alike: even
    // results.txt must not have been created yet.
    if (scratchNow() != before) fail("the plan step changed the scratch directory");
    const std::optional<trawler::SearchPlan> want = expectedPlan(model);
    if (!want) {
        if (planned.plan) fail("planned what must be refused:\n" + shownPlan(*planned.plan));
        return 0;
    }
    if (!planned.plan) {
        fail("refused (" + planned.refusal.subject + ": " + planned.refusal.reason +
             ") what the model plans:\n" + shownPlan(*want));
    }
    check("plan", shownPlan(*planned.plan), shownPlan(*want));
    return 0;
}
