#include "search/output/message_text.h"

#include <gtest/gtest.h>

#include <string>

namespace trawler {

namespace {

// Arguments are echoed whole up to the limit, and beyond it cut at a
// character boundary: never inside a UTF-8 sequence.
TEST(MessageTextTest, ShownArgumentIsCutAtACharacterBoundary) {
    const std::size_t n = kShownArgumentBytes;
    const std::string e = "\xC3\xA9";             // two bytes
    const std::string clef = "\xF0\x9D\x84\x9E";  // four bytes
    const struct {
        std::string argument, shown;
    } cases[] = {
        {"", ""},
        {"needle", "needle"},
        {std::string(n, 'x'), std::string(n, 'x')},
        {std::string(n + 1, 'x'), std::string(n, 'x') + "..."},
        {std::string(128 << 10, 'x'), std::string(n, 'x') + "..."},
        // The cut falls after the first byte of a two-byte character.
        {std::string(n - 1, 'x') + e + "tail", std::string(n - 1, 'x') + "..."},
        // ... or ends exactly after one.
        {std::string(n - 2, 'x') + e + "tail", std::string(n - 2, 'x') + e + "..."},
        // ... or inside a four-byte one, after any of its first three bytes.
        {std::string(n - 1, 'x') + clef, std::string(n - 1, 'x') + "..."},
        {std::string(n - 3, 'x') + clef + "t", std::string(n - 3, 'x') + "..."},
        {std::string(n - 4, 'x') + clef + "t", std::string(n - 4, 'x') + clef + "..."},
        // Bytes that are no UTF-8 are cut where the limit falls.
        {std::string(n + 5, '\x80'), std::string(n, '\x80') + "..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shownArgument(c.argument), c.shown) << c.argument.size();
    }
}

}  // namespace

}  // namespace trawler
