#include "search/match/glob.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

namespace trawler {

namespace {

// A byte that starts no UTF-8 sequence is a character of its own, coded
// beyond every code point so that it equals only itself: the byte 0xFF is
// not U+00FF.
constexpr std::uint32_t kLoneByte = 0x110000;

// One character of text at at: its code and its size in bytes.
struct Character {
    std::uint32_t code = 0;
    std::size_t size = 1;
};

Character characterAt(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {lead, 1};
    const Character lone{kLoneByte + lead, 1};
    std::size_t size = 0;
    std::uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
        code = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        code = lead & 0x0FU;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        code = lead & 0x07U;
    } else {
        return lone;
    }
    if (at + size > text.size()) return lone;
    for (std::size_t i = 1; i < size; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0U) != 0x80U) return lone;
        code = (code << 6U) | (next & 0x3FU);
    }
    // Overlong forms and surrogates are no characters: their bytes stand alone.
    constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[size] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return lone;
    return {code, size};
}

// Lower-case letters and their simple upper-case mappings, in runs: the
// codes first, first + stride, ... up to last map to code + delta. Covered:
// ASCII, Latin-1 (with "ÿ" to "Ÿ" and "µ" to "Μ"), Latin Extended-A, the
// regular pairs of Latin Extended-B and Latin Extended Additional, Greek and
// Coptic, Cyrillic and its Supplement, Armenian, and the fullwidth Latin
// letters. Left out on purpose: mappings into ASCII from beyond it ("ı" to
// "I", "ſ" to "S"), which are the locale tricks of Turkish and old texts,
// and letters without a single upper-case letter ("ß", "ŉ").
struct FoldRun {
    std::uint32_t first;
    std::uint32_t last;
    std::int32_t delta;
    std::uint32_t stride;
};

constexpr FoldRun kFoldRuns[] = {
    {0x61, 0x7A, -32, 1},      // a-z
    {0xB5, 0xB5, 0x2E7, 1},    // µ
    {0xE0, 0xF6, -32, 1},      // à-ö
    {0xF8, 0xFE, -32, 1},      // ø-þ
    {0xFF, 0xFF, 0x79, 1},     // ÿ
    {0x101, 0x12F, -1, 2},     // Latin Extended-A, pairs
    {0x133, 0x137, -1, 2},     //
    {0x13A, 0x148, -1, 2},     //
    {0x14B, 0x177, -1, 2},     //
    {0x17A, 0x17E, -1, 2},     //
    {0x1CE, 0x1DC, -1, 2},     // Latin Extended-B, pairs
    {0x1DF, 0x1EF, -1, 2},     //
    {0x1F9, 0x21F, -1, 2},     //
    {0x223, 0x233, -1, 2},     //
    {0x247, 0x24F, -1, 2},     //
    {0x3AC, 0x3AC, -38, 1},    // ά
    {0x3AD, 0x3AF, -37, 1},    // έ-ί
    {0x3B1, 0x3C1, -32, 1},    // α-ρ
    {0x3C2, 0x3C2, -31, 1},    // ς, final sigma
    {0x3C3, 0x3CB, -32, 1},    // σ-ϋ
    {0x3CC, 0x3CC, -64, 1},    // ό
    {0x3CD, 0x3CE, -63, 1},    // ύ-ώ
    {0x3D9, 0x3EF, -1, 2},     // archaic Greek and Coptic, pairs
    {0x430, 0x44F, -32, 1},    // а-я
    {0x450, 0x45F, -80, 1},    // ѐ-џ
    {0x461, 0x481, -1, 2},     // Cyrillic pairs
    {0x48B, 0x4BF, -1, 2},     //
    {0x4C2, 0x4CE, -1, 2},     //
    {0x4CF, 0x4CF, -15, 1},    // ӏ
    {0x4D1, 0x52F, -1, 2},     //
    {0x561, 0x586, -48, 1},    // Armenian
    {0x1E01, 0x1E95, -1, 2},   // Latin Extended Additional, pairs
    {0x1EA1, 0x1EFF, -1, 2},   //
    {0xFF41, 0xFF5A, -32, 1},  // fullwidth a-z
};

bool inRun(const FoldRun& run, std::uint32_t code) {
    return code >= run.first && code <= run.last && (code - run.first) % run.stride == 0;
}

std::uint32_t shifted(std::uint32_t code, std::int32_t delta) {
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(code) + delta);
}

// The code a letter of either case is compared by: its upper-case letter.
std::uint32_t folded(std::uint32_t code) {
    if (code < 0x80) return code >= 'a' && code <= 'z' ? code - 32 : code;  // most names
    for (const FoldRun& run : kFoldRuns) {
        if (inRun(run, code)) return shifted(code, run.delta);
    }
    return code;
}

bool sameCharacter(std::uint32_t a, std::uint32_t b, GlobCase letters) {
    return a == b || (letters == GlobCase::Insensitive && folded(a) == folded(b));
}

// Whether a range of a bracket expression holds c: insensitive, whether it
// holds c or any character of c's other case.
bool rangeHolds(std::uint32_t low, std::uint32_t high, std::uint32_t c, GlobCase letters) {
    auto within = [low, high](std::uint32_t code) { return low <= code && code <= high; };
    if (within(c)) return true;
    if (letters == GlobCase::Sensitive) return false;
    const std::uint32_t upper = folded(c);
    if (within(upper)) return true;
    for (const FoldRun& run : kFoldRuns) {
        const std::uint32_t lower = shifted(upper, -run.delta);
        if (inRun(run, lower) && within(lower)) return true;
    }
    return false;
}

// Where the bracket expression starting at glob[at] ("[") ends, just past
// its "]"; 0 where no "]" closes it.
std::size_t bracketEnd(std::string_view glob, std::size_t at) {
    std::size_t i = at + 1;
    if (i < glob.size() && (glob[i] == '!' || glob[i] == '^')) ++i;
    bool first = true;  // a "]" first in the set is one of its members
    while (i < glob.size() && (glob[i] != ']' || first)) {
        first = false;
        if (glob[i] == '\\' && i + 1 < glob.size()) ++i;
        ++i;
    }
    return i < glob.size() ? i + 1 : 0;
}

// Whether the bracket expression at glob[at], which ends at end, holds c.
bool bracketHolds(std::string_view glob, std::size_t at, std::size_t end, std::uint32_t c,
                  GlobCase letters) {
    std::size_t i = at + 1;
    const bool negated = glob[i] == '!' || glob[i] == '^';
    if (negated) ++i;
    const std::size_t close = end - 1;
    bool holds = false;
    while (i < close) {            // a "]" first is before close: a member
        if (glob[i] == '\\') ++i;  // never the last before close: see bracketEnd
        const Character low = characterAt(glob, i);
        i += low.size;
        std::uint32_t high = low.code;
        if (i + 1 < close && glob[i] == '-') {
            ++i;
            if (glob[i] == '\\' && i + 1 < close) ++i;
            const Character last = characterAt(glob, i);
            i += last.size;
            high = last.code;
        }
        if (rangeHolds(low.code, high, c, letters)) holds = true;
    }
    return holds != negated;
}

// One brace-free glob against a name. Backtracking to the last "*" only:
// whatever a later "*" matches, an earlier one need never take more, so the
// cost stays glob times name.
bool matchesOne(std::string_view glob, std::string_view name, GlobCase letters) {
    std::size_t g = 0;
    std::size_t n = 0;
    std::size_t starGlob = std::string_view::npos;
    std::size_t starName = 0;
    while (n < name.size()) {
        const Character c = characterAt(name, n);
        bool step = false;  // glob[g] matched c, and g has moved past it
        if (g < glob.size()) {
            switch (glob[g]) {
                case '*':
                    starGlob = ++g;
                    starName = n;
                    continue;
                case '?':
                    ++g;
                    step = true;
                    break;
                case '[': {
                    if (const std::size_t end = bracketEnd(glob, g); end != 0) {
                        step = bracketHolds(glob, g, end, c.code, letters);
                        if (step) g = end;
                        break;
                    }
                    step = c.code == '[';
                    if (step) ++g;
                    break;
                }
                default: {
                    std::size_t at = g;
                    if (glob[at] == '\\' && at + 1 < glob.size()) ++at;
                    const Character literal = characterAt(glob, at);
                    step = sameCharacter(literal.code, c.code, letters);
                    if (step) g = at + literal.size;
                    break;
                }
            }
        }
        if (step) {
            n += c.size;
        } else if (starGlob != std::string_view::npos) {
            // The last "*" takes one more character, and the rest is tried again.
            g = starGlob;
            starName += characterAt(name, starName).size;
            n = starName;
        } else {
            return false;
        }
    }
    while (g < glob.size() && glob[g] == '*') ++g;
    return g == glob.size();
}

// How many bytes at glob[at] stand together outside braces: an escaped
// character's two, a whole bracket expression, else one.
std::size_t pieceSize(std::string_view glob, std::size_t at) {
    if (glob[at] == '\\' && at + 1 < glob.size()) return 2;
    if (glob[at] == '[') {
        if (const std::size_t end = bracketEnd(glob, at); end != 0) return end - at;
    }
    return 1;
}

// Where the brace group opened at glob[at] ends, just past its "}"; 0 where
// none closes it.
std::size_t braceEnd(std::string_view glob, std::size_t at) {
    std::size_t depth = 0;
    for (std::size_t i = at; i < glob.size(); i += pieceSize(glob, i)) {
        if (glob[i] == '{') ++depth;
        if (glob[i] == '}' && --depth == 0) return i + 1;
    }
    return 0;
}

// Expands glob from at up to the end, or inside a group up to the "," or
// "}" that ends the alternative, into out; returns where it stopped. Stops
// growing past the limit, and says so.
std::size_t expand(std::string_view glob, std::size_t at, bool inGroup,
                   std::vector<std::string>& out, bool& tooMany) {
    out.assign(1, std::string());
    while (at < glob.size()) {
        if (inGroup && (glob[at] == ',' || glob[at] == '}')) return at;
        if (glob[at] == '{' && braceEnd(glob, at) != 0) {
            std::vector<std::string> choices;
            std::vector<std::string> one;
            do {
                at = expand(glob, at + 1, true, one, tooMany);
                choices.insert(choices.end(), std::make_move_iterator(one.begin()),
                               std::make_move_iterator(one.end()));
            } while (glob[at] == ',');
            ++at;  // past the "}"
            std::vector<std::string> product;
            for (const std::string& head : out) {
                for (const std::string& tail : choices) {
                    if (product.size() == Glob::kMaxAlternatives) {
                        tooMany = true;
                        break;
                    }
                    product.push_back(head + tail);
                }
            }
            out = std::move(product);
            continue;
        }
        const std::size_t size = pieceSize(glob, at);
        for (std::string& text : out) text.append(glob, at, size);
        at += size;
    }
    return at;
}

}  // namespace

Glob::Glob(std::string_view text, GlobCase letters) : letters_(letters) {
    bool tooMany = false;
    expand(text, 0, false, alternatives_, tooMany);
}

bool Glob::matches(std::string_view name) const {
    for (const std::string& glob : alternatives_) {
        if (matchesOne(glob, name, letters_)) return true;
    }
    return false;
}

std::string globError(std::string_view glob) {
    if (glob.empty()) return "an empty glob matches no name";
    if (glob.find('/') != std::string_view::npos)
        return "a glob matches a name, never a path: it holds '/'";
    std::size_t open = 0;  // braces open at i
    for (std::size_t i = 0; i < glob.size(); i += pieceSize(glob, i)) {
        switch (glob[i]) {
            case '\\':
                if (i + 1 == glob.size()) return "a '\\' at its end escapes nothing";
                break;
            case '[':
                if (bracketEnd(glob, i) == 0) return "unbalanced '[' (a literal one is \"\\[\")";
                break;
            case '{':
                ++open;
                break;
            case '}':
                if (open == 0) return "unbalanced '}' (a literal one is \"\\}\")";
                --open;
                break;
            default:
                break;
        }
    }
    if (open != 0) return "unbalanced '{' (a literal one is \"\\{\")";
    std::vector<std::string> alternatives;
    bool tooMany = false;
    expand(glob, 0, false, alternatives, tooMany);
    if (tooMany) {
        // Spelt out whole: GCC 12 takes "..." + std::to_string(...) for an
        // overlapping copy (-Wrestrict, a known false report).
        static_assert(Glob::kMaxAlternatives == 1024);
        return "more than 1024 alternatives once its braces are expanded";
    }
    return {};
}

}  // namespace trawler
