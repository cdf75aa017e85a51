/*
 * Checks the two steps that turn text into patterns: hex digits into bytes, and a file's contents
 * into lines. Both tables hold std::string, and expected values with a NUL byte use the s suffix,
 * because a plain literal would end at that byte.
 */
#include "search/match/pattern_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trawler {

namespace {

using namespace std::string_literals;

TEST(PatternListTest, HexPatterns) {
    struct Case {
        std::string text;
        bool ok;
        std::string bytes;  // when ok; otherwise the start of the reason
    };
    // Blanks may fall even between the two digits of a byte: in " 0 0ff " the digits 0, 0, f, f
    // pair up as 00 and ff.
    const Case cases[] = {
        {"4d5a9000", true, "\x4d\x5a\x90\x00"s},
        {"4D 5A\t90 00", true, "\x4d\x5a\x90\x00"s},
        {" 0 0ff ", true, "\x00\xff"s},
        {"", true, ""},
        {"   ", true, ""},
        {"abc", false, "odd number of hex digits"},
        {"4d 5", false, "odd number of hex digits"},
        {"0x4d", false, "not a hex digit: 'x'"},
        {"4g", false, "not a hex digit: 'g'"},
        {"4d,5a", false, "not a hex digit: ','"},
    };
    for (const Case& c : cases) {
        // The old contents must be gone after a successful parse, even when the pattern is empty.
        std::string bytes = "stale";
        std::string error;
        ASSERT_EQ(parseHexPattern(c.text, bytes, error), c.ok) << "'" << c.text << "': " << error;
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << "'" << c.text << "'";
        } else {
            EXPECT_EQ(error, c.bytes) << "'" << c.text << "'";
        }
    }
}

TEST(PatternListTest, PatternFileLines) {
    struct Case {
        std::string contents;
        std::vector<std::string> lines;
    };
    // An LF ends a line and does not start another, so "one\n\n" holds "one" and an empty line,
    // while empty contents hold no line at all.
    const Case cases[] = {
        {"", {}},
        {"one", {"one"}},
        {"one\n", {"one"}},
        {"one\ntwo", {"one", "two"}},
        {"one\ntwo\n", {"one", "two"}},
        {"\n", {""}},
        {"one\n\ntwo\n", {"one", "", "two"}},
        {"one\n\n", {"one", ""}},
        // A CR before the LF, or ending the file, is part of the line end;
        // anywhere else it is part of the pattern.
        {"crlf\r\n", {"crlf"}},
        {"one\r\ntwo\r\n", {"one", "two"}},
        {"one\r\ntwo", {"one", "two"}},
        {"last\r", {"last"}},
        {"\r\n", {""}},
        {"in\rside\n", {"in\rside"}},
        {"two\r\r\n", {"two\r"}},
        {"\rlead\n", {"\rlead"}},
        {"nul\0byte\n"s, {"nul\0byte"s}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(splitPatternLines(c.contents), c.lines) << "'" << c.contents << "'";
    }
}

}  // namespace

}  // namespace trawler
