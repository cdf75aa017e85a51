/*
 * Checks how SearchOptions turns an argument vector into fields, without running a search. Apart
 * from the help test, the tests are tables: a row holds the arguments and the state they must
 * leave, and a loop builds a SearchOptions from the row and compares the fields. Complaints go two
 * ways: a stray word, an unknown single-dash argument or a short option lacking its value joins
 * the ignored list, while a bad "--" argument or a refused value sets usageError. Neither ends the
 * parsing, so later arguments still count. One test passes a grammar of its own as the third
 * argument.
 */
#include "cli/search_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trawler {

namespace {

// What the options left out, each as "argument: reason".
std::vector<std::string> ignoredLines(const SearchOptions& options) {
    // Flattened to strings so that a single EXPECT_EQ checks the number, order and text of the
    // entries, and a failure prints them readably. An empty argument gives a line that starts with
    // the colon: ": not an option".
    std::vector<std::string> lines;
    for (const SearchOptions::Ignored& i : options.ignored)
        lines.push_back(i.argument + ": " + i.reason);
    return lines;
}

using Request = SearchOptions::Request;

// Rows fill this by position, so the order of the members is part of the table: a new member goes
// at the end, with a default, or the existing rows shift. To state a late member, a row must spell
// out those before it, as the --null row writes Request::search and false ahead of its true.
struct ParseCase {
    const char* name;
    std::vector<const char*> argv;
    // A row must write "./", "*.*" and "results.txt" itself where its arguments leave those fields
    // alone: a string left out here would expect an empty field, not the parser's default. -i
    // fills inputFile; -is and -s both fill inputString.
    std::string path, mask, inputFile, inputString, outputFile;
    std::vector<std::string> ignored = {};  // "argument: reason", in order
    // Stays search when help is misspelt or given a value: "--help=x" is a usage error, not a
    // request. Of several requests the first one counts, while for an option's value the last one
    // does.
    Request request = Request::search;
    bool quiet = false;
    bool nullSeparated = false;
    std::string usageError = "";  // the first one met
};

// An option takes the next argument before that argument is looked at in its own right: in "-p -o
// x" the path becomes "-o", and x is left over and reported. An unknown long option takes nothing,
// so after "--p" the "/b" gets a line of its own in the ignored list. Element 0 is parsed too, so
// "-p" there takes "/zero", but it is never complained about and never read as help.
const ParseCase kCases[] = {
    {"lone word keeps defaults and is warned about",
     {"tw", "word"},
     "./",
     "*.*",
     "",
     "",
     "results.txt",
     {"word: not an option"}},
    {"all options",
     {"tw", "-p", "/r", "-m", "*.c", "-i", "pat", "-is", "str", "-o", "out"},
     "/r",
     "*.c",
     "pat",
     "str",
     "out"},
    {"element 0 is examined",
     {"-p", "/zero", "x"},
     "/zero",
     "*.*",
     "",
     "",
     "results.txt",
     {"x: not an option"}},
    {"element 0 is never warned about", {"stray", "-p", "/r"}, "/r", "*.*", "", "", "results.txt"},
    {"element 0 is never help", {"--help", "-p", "/r"}, "/r", "*.*", "", "", "results.txt"},
    {"trailing option has no effect and is warned about",
     {"tw", "-p", "/r", "-is"},
     "/r",
     "*.*",
     "",
     "",
     "results.txt",
     {"-is: no value follows it"}},
    {"value that looks like an option",
     {"tw", "-p", "-o", "x"},
     "-o",
     "*.*",
     "",
     "",
     "results.txt",
     {"x: not an option"}},
    {"later occurrence wins", {"tw", "-p", "/a", "-p", "/b"}, "/b", "*.*", "", "", "results.txt"},
    {"-s is the input string", {"tw", "-s", "text"}, "./", "*.*", "", "text", "results.txt"},
    {"-s and -is fill one field, the later wins",
     {"tw", "-s", "a", "-is", "b", "-s", "c"},
     "./",
     "*.*",
     "",
     "c",
     "results.txt"},
    {"other spellings are not options; a long one is an error",
     {"tw", "-P", "/a", "--p", "/b", "-px", "/c", "-IS", "s", "-S", "t"},
     "./",
     "*.*",
     "",
     "",
     "results.txt",
     {"-P: not an option", "/a: not an option", "/b: not an option", "-px: not an option",
      "/c: not an option", "-IS: not an option", "s: not an option", "-S: not an option",
      "t: not an option"},
     Request::search,
     false,
     false,
     "--p: unknown option (--help lists them)"},
    {"mask consumes its value",
     {"tw", "-m", "-o", "x"},
     "./",
     "-o",
     "",
     "",
     "results.txt",
     {"x: not an option"}},
    {"empty value is assigned", {"tw", "-o", "", "-is", ""}, "./", "*.*", "", "", ""},
    {"an empty argument is warned about",
     {"tw", ""},
     "./",
     "*.*",
     "",
     "",
     "results.txt",
     {": not an option"}},
    {"--help", {"tw", "--help"}, "./", "*.*", "", "", "results.txt", {}, Request::help},
    {"-h", {"tw", "-h"}, "./", "*.*", "", "", "results.txt", {}, Request::help},
    {"-?", {"tw", "-?"}, "./", "*.*", "", "", "results.txt", {}, Request::help},
    {"/?", {"tw", "/?"}, "./", "*.*", "", "", "results.txt", {}, Request::help},
    {"--version", {"tw", "--version"}, "./", "*.*", "", "", "results.txt", {}, Request::version},
    {"help among other arguments",
     {"tw", "-p", "/r", "word", "-h", "-s", "x"},
     "/r",
     "*.*",
     "",
     "x",
     "results.txt",
     {"word: not an option"},
     Request::help},
    {"the first of help and version decides",
     {"tw", "--version", "--help"},
     "./",
     "*.*",
     "",
     "",
     "results.txt",
     {},
     Request::version},
    {"help as a value is a value",
     {"tw", "-o", "--help", "-p", "-h", "-s", "/?", "-m", "--version"},
     "-h",
     "--version",
     "",
     "/?",
     "--help"},
    {"help spelt otherwise is not help",
     {"tw", "-help", "--HELP", "-H", "--version=1"},
     "./",
     "*.*",
     "",
     "",
     "results.txt",
     {"-help: not an option", "-H: not an option"},
     Request::search,
     false,
     false,
     "--HELP: unknown option (--help lists them)"},
    {"help and version take no value",
     {"tw", "--help=x"},
     "./",
     "*.*",
     "",
     "",
     "results.txt",
     {},
     Request::search,
     false,
     false,
     "--help: takes no value"},
    {"-- alone is no option either",
     {"tw", "--", "-p", "/r"},
     "/r",
     "*.*",
     "",
     "",
     "results.txt",
     {},
     Request::search,
     false,
     false,
     "--: unknown option (--help lists them)"},
    {"-q and --quiet are one switch",
     {"tw", "-q", "--quiet"},
     "./",
     "*.*",
     "",
     "",
     "results.txt",
     {},
     Request::search,
     true},
    {"--null",
     {"tw", "--null"},
     "./",
     "*.*",
     "",
     "",
     "results.txt",
     {},
     Request::search,
     false,
     true},
    {"a switch takes no value and leaves the next argument alone",
     {"tw", "--null", "-o", "-", "--quiet=yes", "--null=", "-q=1"},
     "./",
     "*.*",
     "",
     "",
     "-",
     {"-q=1: not an option"},
     Request::search,
     false,
     true,
     "--quiet: takes no value"},
    {"a switch is taken as a value like anything else",
     {"tw", "-o", "--null", "-p", "-q"},
     "-q",
     "*.*",
     "",
     "",
     "--null"},
    {"long names are whole: no abbreviations, no other case",
     {"tw", "-quiet", "--NULL", "---null", "--quiet-", "--nul", "--q"},
     "./",
     "*.*",
     "",
     "",
     "results.txt",
     {"-quiet: not an option"},
     Request::search,
     false,
     false,
     "--NULL: unknown option (--help lists them)"},

    {"element 0 may be a switch",
     {"-q", "-p", "/r"},
     "/r",
     "*.*",
     "",
     "",
     "results.txt",
     {},
     Request::search,
     true},
};

TEST(SearchOptionsTest, ParsesTheArgumentVector) {
    // The checks are EXPECT rather than ASSERT, so one wrong field hides neither the other fields
    // nor the later rows; the name streamed after each check tells which row failed.
    for (const ParseCase& c : kCases) {
        // The vector has no null pointer after its last element, unlike the argv given to main, so
        // the parser has to stop at the count. The cast is there because size() is unsigned and
        // may be wider than the count parameter.
        const SearchOptions options(static_cast<std::int32_t>(c.argv.size()), c.argv.data());
        EXPECT_EQ(options.path, c.path) << c.name;
        EXPECT_EQ(options.mask, c.mask) << c.name;
        EXPECT_EQ(options.inputFile, c.inputFile) << c.name;
        EXPECT_EQ(options.inputString, c.inputString) << c.name;
        EXPECT_EQ(options.outputFile, c.outputFile) << c.name;
        EXPECT_EQ(options.request, c.request) << c.name;
        EXPECT_EQ(ignoredLines(options), c.ignored) << c.name;
        EXPECT_EQ(options.quiet, c.quiet) << c.name;
        EXPECT_EQ(options.nullSeparated, c.nullSeparated) << c.name;
        // Later errors must not replace the first. In the row with "--NULL", "---null",
        // "--quiet-", "--nul" and "--q", five arguments are errors but only the one for --NULL is
        // expected; the other four must not turn up in the ignored list either.
        EXPECT_EQ(options.usageError, c.usageError) << c.name;
    }
}

// The rules for long options that take a value, on a grammar of the test's own:
// "--name=value" or "--name value", the next argument whatever it looks like.
TEST(SearchOptionsTest, LongOptionsTakeAValueAfterAnEqualsSignOrAsTheNextArgument) {
    // An entry gives its spellings separated by spaces, the name of its value, the setter for one
    // field, the help text and, if wanted, a check of the value. An empty value name makes the
    // option a switch. -p and --path share an entry and so a field, which is why "-p /b --path=/c"
    // ends as "/c".
    const SearchOptions::Option grammar[] = {
        {"-p --path", "DIR", &SearchOptions::at<&SearchOptions::path>, "root"},
        {"--out", "FILE", &SearchOptions::at<&SearchOptions::outputFile>, "results"},
        {"--flag", "", &SearchOptions::at<&SearchOptions::quiet>, "a switch"},
        {"--odd", "X", &SearchOptions::at<&SearchOptions::mask>, "checked",
         [](std::string_view value) {
             // An empty string accepts the value; other text becomes the reason in usageError.
             // "abc" has 3 characters and passes, "ab" has 2 and is refused. The message reads
             // "--odd=ab: not odd" although the value came as a separate argument.
             return value.size() % 2 == 1 ? std::string() : std::string("not odd");
         }},
    };
    // A missing value is treated by spelling: "--path" at the end is a usage error, while "-p" at
    // the end is only listed as ignored. "--pat" and "--path-x" show that a name must match whole,
    // neither shortened nor extended.
    const struct {
        std::vector<const char*> argv;
        std::string path, outputFile;
        std::vector<std::string> ignored = {};
        std::string usageError = "";
    } cases[] = {
        {{"tw", "--path=/a"}, "/a", "results.txt"},
        {{"tw", "--path", "/a"}, "/a", "results.txt"},
        {{"tw", "--path=", "--out="}, "", ""},
        {{"tw", "--path=a=b"}, "a=b", "results.txt"},  // the first "=" ends the name
        {{"tw", "--path", "--out=x"}, "--out=x", "results.txt"},
        {{"tw", "--path", "--flag"}, "--flag", "results.txt"},
        {{"tw", "--out=o", "-p", "/b", "--path=/c"}, "/c", "o"},  // the later one wins
        {{"tw", "--path"}, "./", "results.txt", {}, "--path: needs a value"},
        {{"tw", "-p"}, "./", "results.txt", {"-p: no value follows it"}},
        {{"tw", "-p=/c", "--pat=/a", "--path-x=/b"},
         "./",
         "results.txt",
         {"-p=/c: not an option"},
         "--pat=/a: unknown option (--help lists them)"},
        {{"tw", "--flag=/a"}, "./", "results.txt", {}, "--flag: takes no value"},
        {{"--path=/zero", "x"}, "/zero", "results.txt", {"x: not an option"}},
        {{"--flag=x", "-p", "/a"}, "/a", "results.txt"},  // element 0 is no error
        {{"tw", "--odd=abc", "--odd", "ab", "--odd", "a"},
         "./",
         "results.txt",
         {},
         "--odd=ab: not odd"},
    };
    for (const auto& c : cases) {
        const SearchOptions options(static_cast<std::int32_t>(c.argv.size()), c.argv.data(),
                                    grammar);
        // Rows have no name, so element 1 labels them, with element 0 as the fallback that keeps a
        // one-element row from being read past its end. Several rows share the label "--path", and
        // the row that starts with "--path=/zero" is reported as "x".
        const std::string name = c.argv.size() > 1 ? c.argv[1] : c.argv[0];
        EXPECT_EQ(options.path, c.path) << name;
        EXPECT_EQ(options.outputFile, c.outputFile) << name;
        EXPECT_EQ(ignoredLines(options), c.ignored) << name;
        EXPECT_EQ(options.usageError, c.usageError) << name;
    }
}

// --help lists every spelling of every option of the grammar.
TEST(SearchOptionsTest, HelpNamesEverySpelling) {
    const std::string help = helpText();
    for (const SearchOptions::Option& option : SearchOptions::options()) {
        std::string_view names = option.names;
        // Takes one spelling off the front each time round. With "-p --path", the first pass takes
        // "-p" and drops 3 characters, the second takes "--path" and leaves nothing.
        while (!names.empty()) {
            const std::string_view spelling = names.substr(0, names.find(' '));
            // The leading space makes the spelling start a word in the help, so that " -h" is not
            // satisfied by the inner part of "--help".
            EXPECT_NE(help.find(std::string(" ").append(spelling)), std::string::npos) << spelling;
            // Only the first line of the option's help is looked for. When that help has no line
            // break, find returns npos and substr takes all of it.
            EXPECT_NE(help.find(std::string(option.help.substr(0, option.help.find('\n')))),
                      std::string::npos)
                << spelling;
            // The last spelling has no space after it, so its size plus one would exceed what is
            // left, and remove_prefix is undefined beyond the end; min stops it there. For a
            // remaining "--path" that is min(6, 7) = 6.
            names.remove_prefix(std::min(names.size(), spelling.size() + 1));
        }
    }
    // Below the usage line, which is as it always was, the text fits 80 columns.
    for (std::size_t at = help.find('\n') + 1, end; at < help.size(); at = end + 1) {
        // Relies on the help text ending in a line break. Without one, find would return npos for
        // the last line and the width checked next would be enormous.
        end = help.find('\n', at);
        // The width leaves out the line break and counts bytes, which equal columns as long as the
        // text is plain ASCII.
        EXPECT_LE(end - at, 79u) << help.substr(at, end - at);
    }
}

// -e, -f and --hex add to lists in command-line order; --hex takes its value
// after '=' too; --ignore-case takes none.
TEST(SearchOptionsTest, PatternLists) {
    // The three lists are kept apart, so order is checked within a list but not between an -e and
    // an -f. In a row, {} means no entry while {""} means one empty entry, which is what "-e"
    // followed by an empty argument must leave.
    struct Case {
        const char* name;
        std::vector<const char*> argv;
        std::vector<std::string> expressions, patternFiles, hexPatterns;
        bool ignoreCase;
        std::vector<std::string> ignored = {};
        std::string usageError = "";
    };
    // The hex list holds the text as given, so "ff 01" keeps its space. Digits are checked when
    // the option is read, and a refused value is not stored: of the five --hex values in that row
    // only "41" remains, and the error kept is that of the first, empty one.
    const Case cases[] = {
        {"none", {"tw", "-is", "x"}, {}, {}, {}, false},
        {"each repeatable, in order",
         {"tw", "-e", "a", "-f", "f1", "-e", "b", "--hex=00", "-f", "f2", "--hex", "ff 01"},
         {"a", "b"},
         {"f1", "f2"},
         {"00", "ff 01"},
         false},
        {"values are taken whatever they look like",
         {"tw", "-e", "-e", "-e", "--ignore-case", "-f", "-o"},
         {"-e", "--ignore-case"},
         {"-o"},
         {},
         false},
        {"empty values", {"tw", "-e", "", "-f", ""}, {""}, {""}, {}, false},
        {"hex digits are checked as they are read",
         {"tw", "--hex=", "--hex", " ", "--hex=4", "--hex=4g", "--hex=41"},
         {},
         {},
         {"41"},
         false,
         {},
         "--hex=: no hex digits (the empty pattern is -is '')"},
        {"ignore case, twice",
         {"tw", "--ignore-case", "-e", "x", "--ignore-case"},
         {"x"},
         {},
         {},
         true},
        {"the last element has no value",
         {"tw", "-e"},
         {},
         {},
         {},
         false,
         {"-e: no value follows it"}},
        {"other spellings are not options",
         {"tw", "--ignore-case=1", "-E", "x", "--hex-digits=00", "-ignore-case"},
         {},
         {},
         {},
         false,
         {"-E: not an option", "x: not an option", "-ignore-case: not an option"},
         "--ignore-case: takes no value"},
    };
    for (const Case& c : cases) {
        const SearchOptions options(static_cast<std::int32_t>(c.argv.size()), c.argv.data());
        EXPECT_EQ(options.expressions, c.expressions) << c.name;
        EXPECT_EQ(options.patternFiles, c.patternFiles) << c.name;
        EXPECT_EQ(options.hexPatterns, c.hexPatterns) << c.name;
        EXPECT_EQ(options.ignoreCase, c.ignoreCase) << c.name;
        EXPECT_EQ(ignoredLines(options), c.ignored) << c.name;
        EXPECT_EQ(options.usageError, c.usageError) << c.name;
    }
}

// The walk rules, as "--name=value" or "--name value"; a value that is no
// number of levels, or a flag given a value, is a usage error rather than a
// rule left out.
TEST(SearchOptionsTest, ParsesTheWalkRules) {
    struct RuleCase {
        const char* name;
        std::vector<const char*> argv;
        std::vector<std::string> excludeDirectories, includeFiles, excludeFiles;
        bool oneFileSystem = false;
        bool noFollow = false;
        // nullopt means that no depth was set, which differs from 0, a valid depth.
        std::optional<std::uint32_t> maxDepth = std::nullopt;
        // Two shapes occur: a refused glob repeats the whole option, as in "--exclude=: ...",
        // while a refused depth names the option and quotes the value inside the reason.
        std::string usageError = "";
        std::vector<std::string> ignored = {};
    };
    // The depth rows sit on both sides of the 32-bit limit: 4294967295 is accepted, and 4294967296
    // must be refused rather than wrap round to 0. Refused globs are not stored, so the row with
    // "src/build" and "a/" expects empty lists. An option swallowed as a value has no effect of
    // its own: "--max-depth=1" after --exclude-dir lands in that list and leaves maxDepth unset.
    const RuleCase cases[] = {
        {"none", {"tw", "-p", "/r"}, {}, {}, {}},
        {"both forms, repeated, in order",
         {"tw", "--exclude-dir=.git", "--exclude-dir", "build", "--include=*.c", "--include", "*.h",
          "--exclude", "gen_*", "--exclude=*.o"},
         {".git", "build"},
         {"*.c", "*.h"},
         {"gen_*", "*.o"}},
        {"a value that looks like an option",
         {"tw", "--include", "-p", "--exclude-dir", "--max-depth=1"},
         {"--max-depth=1"},
         {"-p"},
         {}},
        {"an empty glob",
         {"tw", "--exclude="},
         {},
         {},
         {},
         false,
         false,
         std::nullopt,
         "--exclude=: an empty glob matches no name"},
        {"a value holding '='", {"tw", "--include=a=b"}, {}, {"a=b"}, {}},
        {"flags", {"tw", "--one-file-system", "--no-follow"}, {}, {}, {}, true, true},
        {"depths: the last wins",
         {"tw", "--max-depth=7", "--max-depth", "0"},
         {},
         {},
         {},
         false,
         false,
         0U},
        {"the largest depth",
         {"tw", "--max-depth=4294967295"},
         {},
         {},
         {},
         false,
         false,
         4294967295U},
        {"a depth too large",
         {"tw", "--max-depth=4294967296"},
         {},
         {},
         {},
         false,
         false,
         std::nullopt,
         "--max-depth: '4294967296' is not a number of levels (0 to 4294967295)"},
        {"a depth that is no number",
         {"tw", "--max-depth", "-1"},
         {},
         {},
         {},
         false,
         false,
         std::nullopt,
         "--max-depth: '-1' is not a number of levels (0 to 4294967295)"},
        {"an empty depth",
         {"tw", "--max-depth="},
         {},
         {},
         {},
         false,
         false,
         std::nullopt,
         "--max-depth: '' is not a number of levels (0 to 4294967295)"},
        {"a flag with a value",
         {"tw", "--no-follow=yes"},
         {},
         {},
         {},
         false,
         false,
         std::nullopt,
         "--no-follow: takes no value"},
        {"a rule without its value",
         {"tw", "-p", "/r", "--include"},
         {},
         {},
         {},
         false,
         false,
         std::nullopt,
         "--include: needs a value"},
        {"near names are no rules",
         {"tw", "-include=x", "--includes=x", "--no-follow-links"},
         {},
         {},
         {},
         false,
         false,
         std::nullopt,
         "--includes=x: unknown option (--help lists them)",
         {"-include=x: not an option"}},
        {"a glob that matches no name",
         {"tw", "--exclude-dir=src/build", "--include", "a/"},
         {},
         {},
         {},
         false,
         false,
         std::nullopt,
         "--exclude-dir=src/build: a glob matches a name, never a path: it holds '/'"},
        {"a set left open",
         {"tw", "--include=[ab]*", "--include=\\[x", "--exclude", "a[b"},
         {},
         {"[ab]*", "\\[x"},
         {},
         false,
         false,
         std::nullopt,
         "--exclude=a[b: unbalanced '[' (a literal one is \"\\[\")"},
        {"a rule's value is not the path",
         {"tw", "--exclude", "-p", "x"},
         {},
         {},
         {"-p"},
         false,
         false,
         std::nullopt,
         "",
         {"x: not an option"}},
    };
    for (const RuleCase& c : cases) {
        const SearchOptions options(static_cast<std::int32_t>(c.argv.size()), c.argv.data());
        EXPECT_EQ(options.walk.excludeDirectories, c.excludeDirectories) << c.name;
        EXPECT_EQ(options.walk.includeFiles, c.includeFiles) << c.name;
        EXPECT_EQ(options.walk.excludeFiles, c.excludeFiles) << c.name;
        EXPECT_EQ(options.walk.oneFileSystem, c.oneFileSystem) << c.name;
        EXPECT_EQ(options.walk.noFollow, c.noFollow) << c.name;
        // Comparing the optionals checks both whether a depth was set and which one, so an unset
        // depth does not pass for 0.
        EXPECT_EQ(options.walk.maxDepth, c.maxDepth) << c.name;
        EXPECT_EQ(options.usageError, c.usageError) << c.name;
        EXPECT_EQ(ignoredLines(options), c.ignored) << c.name;
    }
}

// The index's options, GNU style: "--index=FILE" or "--index FILE".
TEST(SearchOptionsTest, IndexOptions) {
    struct Case {
        std::vector<const char*> argv;
        std::string indexFile;
        bool buildIndex;
        std::vector<std::string> ignored;
        std::string usageError = "";
    };
    // "--index=" gives an empty value and leaves the next argument alone: had it taken "-p", the
    // "/r" after it would show up as ignored. The last "--index" without a value also leaves
    // indexFile empty, and only usageError tells the two apart.
    const Case cases[] = {
        {{"tw", "--index=/x/idx"}, "/x/idx", false, {}},
        {{"tw", "--index", "-p"}, "-p", false, {}},
        {{"tw", "--index=", "-p", "/r"}, "", false, {}},
        {{"tw", "--index=a", "--index=b", "--build-index"}, "b", true, {}},
        {{"tw", "--index"}, "", false, {}, "--index: needs a value"},
        {{"tw", "--build-index=1", "--indexed"}, "", false, {}, "--build-index: takes no value"},
    };
    for (const Case& c : cases) {
        const SearchOptions options(static_cast<std::int32_t>(c.argv.size()), c.argv.data());
        // Element 1 is the label and is read without a check, so a row here needs at least two
        // arguments.
        EXPECT_EQ(options.indexFile, c.indexFile) << c.argv[1];
        EXPECT_EQ(options.buildIndex, c.buildIndex) << c.argv[1];
        EXPECT_EQ(ignoredLines(options), c.ignored) << c.argv[1];
        EXPECT_EQ(options.usageError, c.usageError) << c.argv[1];
    }
}

}  // namespace

}  // namespace trawler
