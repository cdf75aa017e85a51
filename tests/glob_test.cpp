#include "search/match/glob.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace trawler {

namespace {

TEST(GlobTest, MatchesAsTheShellDoes) {
    struct Case {
        std::string_view glob;
        std::string_view name;
        bool matches;
    };
    const Case cases[] = {
        {"", "", true},
        {"", "a", false},
        {"*", "", true},
        {"*", ".hidden", true},  // a leading dot is an ordinary character
        {"*.txt", "a.txt", true},
        {"*.txt", "a.txt.gz", false},
        {"*.txt", ".txt", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYcZ", false},
        {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"?", "a", true},
        {"?", "", false},
        {"?", "ab", false},
        {"?.c", "\xC3\xA9.c", true},    // one character, two bytes
        {"??.c", "\xC3\xA9.c", false},  //
        {"?.c", "\xFF.c", true},        // a byte that starts no character is one
        {"??", "\xC3\x28", true},       // a broken sequence: two bytes, two characters
        {"[abc]", "b", true},
        {"[abc]", "d", false},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[!a-c]", "d", true},
        {"[!a-c]", "a", false},
        {"[^a-c]", "a", false},
        {"[]a]", "]", true},  // "]" first is a member
        {"[!]]", "]", false},
        {"[a-]", "-", true},                        // "-" last is a member
        {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},  // a range of characters, not bytes
        {"[\xC3\xA0-\xC3\xBF]", "\xC3", false},
        {"[[]", "[", true},
        {"[", "[", true},  // no "]": it stands for itself
        {"a[", "a[", true},
        {"[ab", "[ab", true},
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"\\[a]", "[a]", true},
        {"[\\]]", "]", true},
        {"trailing\\", "trailing\\", true},
        {"A.TXT", "a.txt", false},  // case counts
        {"*/a", "a", false},        // a name holds no "/"
        {"d/*", "d", false},
        {"/", "/", true},  // as text it matches, but no name is "/"
        // Braces: one of the alternatives, nested or empty.
        {"*.{c,h}", "a.c", true},
        {"*.{c,h}", "a.h", true},
        {"*.{c,h}", "a.cpp", false},
        {"*.{c,h}", "a.{c,h}", false},
        {"{,x}a", "a", true},
        {"{,x}a", "xa", true},
        {"{,x}a", "xxa", false},
        {"{a,b{c,d}}", "bd", true},
        {"{a,b{c,d}}", "b", false},
        {"{a,b}{c,d}", "bc", true},
        {"a{}b", "ab", true},
        {"{*.c,?}", "x", true},
        {"{*.c,?}", "xy", false},
        {"{a\\,b,c}", "a,b", true},  // an escaped "," is no separator
        {"{a\\,b,c}", "b", false},
        {"{[,}]x,y}", ",x", true},  // nor one inside brackets
        {"{[,}]x,y}", "}x", true},
        {"{[,}]x,y}", "y", true},
        {"a,b", "a,b", true},  // outside braces, "," is itself
        {"\\{a,b\\}", "{a,b}", true},
        {"\\{a,b\\}", "a", false},
        {"{a,b", "{a,b", true},  // refused by globError; as text, itself
        {"a}", "a}", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(globMatches(c.glob, c.name), c.matches) << c.glob << " on " << c.name;
    }
}

// A byte that starts no UTF-8 sequence is one character and matches only
// itself: never the code point of the same number, inside brackets neither.
TEST(GlobTest, LoneBytesMatchOnlyThemselves) {
    struct Case {
        std::string_view glob;
        std::string_view name;
        bool matches;
    };
    const Case cases[] = {
        {"[\xC3\xBF]", "\xFF", false},  // "[ÿ]" and the Latin-1 byte of ÿ
        {"[\xC3\xBF]", "\xC3\xBF", true},
        {"lat[\xC3\xA9]", "lat\xE9", false},  // "lat[é]" and Latin-1 "laté"
        {"lat[\xC3\xA9]", "lat\xC3\xA9", true},
        {"[\xFF]", "\xFF", true},
        {"[\xFF]", "\xC3\xBF", false},
        {"[!\xC3\xBF]", "\xFF", true},
        {"[\x80-\xFF]", "\xE9", true},  // a range of lone bytes holds lone bytes
        {"[\x80-\xFF]", "\xC3\xA9", false},
        {"[\xC2\x80-\xC3\xBF]", "\xE9", false},  // and one of characters, characters
        {"\xE9", "\xC3\xA9", false},
        {"\xC3\xA9", "\xE9", false},
        {"\xC3", "\xC3", true},        // a sequence cut short
        {"*\xA9", "\xC3\xA9", false},  // never the middle of a character
        {"a*\xE9", "a\xC3\xA9\xE9", true},
        {"\\\xE9", "\xE9", true},                // escaped
        {"\xED\xA0\x80", "\xED\xA0\x80", true},  // a surrogate's bytes stand alone
        {"???", "\xED\xA0\x80", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(globMatches(c.glob, c.name), c.matches) << c.glob << " on " << c.name;
        EXPECT_EQ(globMatches(c.glob, c.name, GlobCase::Insensitive), c.matches)
            << c.glob << " on " << c.name << ", case-insensitive";
    }
}

// Case-sensitive as Linux names are told apart; insensitive as NTFS compares
// them: letter by letter to its one upper-case letter, never by locale.
TEST(GlobTest, LetterCaseInBothModes) {
    struct Case {
        std::string_view glob;
        std::string_view name;
        bool sensitive;
        bool insensitive;
    };
    const Case cases[] = {
        {"*.txt", "README.TXT", false, true},
        {"*.TXT", "readme.txt", false, true},
        {"node_modules", "Node_Modules", false, true},
        {"*.{c,h}", "MAIN.C", false, true},
        {"[a-z]ed", "Zed", false, true},
        {"[A-Z]", "q", false, true},
        {"[!a]", "A", true, false},
        {"[a-c]", "_", false, false},  // between the cases in ASCII: no letter
        {"\\A", "a", false, true},
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", false, true},  // "Été", "éTÉ"
        {"\xC3\xBF", "\xC5\xB8", false, true},                    // ÿ, Ÿ
        {"\xC2\xB5", "\xCE\x9C", false, true},                    // µ, Greek Μ
        {"\xC5\x82\xC3\xB3"
         "d\xC5\xBA",
         "\xC5\x81\xC3\x93"
         "D\xC5\xB9",
         false, true},                                  // łódź
        {"\xC7\x8E", "\xC7\x8D", false, true},          // ǎ, Ǎ
        {"\xE1\xBB\x85", "\xE1\xBB\x84", false, true},  // ễ, Ễ
        {"\xCF\x83\xCE\xAF\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x82",
         "\xCE\xA3\xCE\x8A\xCE\xA3\xCE\xA5\xCE\xA6\xCE\x9F\xCE\xA3", false,
         true},  // σίσυφος, ΣΊΣΥΦΟΣ: both sigmas
        {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
         "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2", false, true},  // привет
        {"\xD1\x91\xD0\xB6", "\xD0\x81\xD0\x96", false, true},              // ёж, ЁЖ
        {"[\xD0\xB0-\xD1\x8F]", "\xD0\xAF", false, true},                   // [а-я] holds Я
        {"\xEF\xBD\x81", "\xEF\xBC\xA1", false, true},                      // fullwidth a, A
        {"stra\xC3\x9F"
         "e",
         "STRASSE", false, false},  // ß is no SS
        {"stra\xC3\x9F"
         "e",
         "STRA\xC3\x9F"
         "E",
         false, true},
        {"\xC4\xB1", "I", false, false},      // dotless ı is no I
        {"i", "\xC4\xB0", false, false},      // nor İ an i
        {"\xC5\xBF", "s", false, false},      // nor long ſ an s
        {"k", "\xE2\x84\xAA", false, false},  // nor the Kelvin sign a k
        {"\xE9", "\xC9", false, false},       // lone Latin-1 bytes are no letters
        {"[\xE0-\xFE]", "\xC9", false, false},
        {"\xE9", "\xC3\x89", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Glob(c.glob, GlobCase::Sensitive).matches(c.name), c.sensitive)
            << c.glob << " on " << c.name;
        EXPECT_EQ(Glob(c.glob, GlobCase::Insensitive).matches(c.name), c.insensitive)
            << c.glob << " on " << c.name << ", case-insensitive";
    }
}

TEST(GlobTest, ErrorSaysWhyAGlobIsRefused) {
    struct Case {
        std::string_view glob;
        std::string_view error;  // empty: valid
    };
    const std::string unbalancedBracket = "unbalanced '[' (a literal one is \"\\[\")";
    const std::string unbalancedOpen = "unbalanced '{' (a literal one is \"\\{\")";
    const std::string unbalancedClose = "unbalanced '}' (a literal one is \"\\}\")";
    const std::string slash = "a glob matches a name, never a path: it holds '/'";
    const Case cases[] = {
        {"*.c", ""},
        {"*.{c,h}", ""},
        {"{,x}", ""},
        {"{a,{b,c}}", ""},
        {"[{]", ""},
        {"[}]", ""},
        {"\\{", ""},
        {"\\[", ""},
        {"[]]", ""},
        {"a]", ""},
        {"a,b", ""},
        {"\\\\", ""},
        {"", "an empty glob matches no name"},
        {"build_dir/", slash},
        {"src/build", slash},
        {"[/]", slash},
        {"[abc", unbalancedBracket},
        {"[", unbalancedBracket},
        {"a[]", unbalancedBracket},
        {"{a,b", unbalancedOpen},
        {"{a,{b}", unbalancedOpen},
        {"[{]{", unbalancedOpen},
        {"a}", unbalancedClose},
        {"{a}}", unbalancedClose},
        {"x\\", "a '\\' at its end escapes nothing"},
        {"{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}", ""},
        {"{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}",
         "more than 1024 alternatives once its braces are expanded"},
    };
    for (const Case& c : cases) EXPECT_EQ(globError(c.glob), c.error) << c.glob;
    // The last of 1024 alternatives is still one.
    EXPECT_TRUE(globMatches("{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}", "bbbbbbbbbb"));
}

}  // namespace

}  // namespace trawler
