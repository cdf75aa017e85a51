#include "search/match/glob.h"

#include <cstddef>
#include <cstdint>

namespace trawler {

namespace {

// One character of text at at: its code (the byte itself where no UTF-8
// sequence starts there) and its size in bytes.
struct Character {
    std::uint32_t code = 0;
    std::size_t size = 1;
};

Character characterAt(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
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
        return {lead, 1};
    }
    if (at + size > text.size()) return {lead, 1};
    for (std::size_t i = 1; i < size; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0U) != 0x80U) return {lead, 1};
        code = (code << 6U) | (next & 0x3FU);
    }
    // Overlong forms and surrogates are no characters: their bytes stand alone.
    constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[size] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
        return {lead, 1};
    return {code, size};
}

// A bracket expression starting at glob[at] ("["): whether it holds c, and
// where it ends; end stays 0 where no "]" closes it.
struct Bracket {
    bool holds = false;
    std::size_t end = 0;  // just past the "]"
};

Bracket bracketAt(std::string_view glob, std::size_t at, std::uint32_t c) {
    std::size_t i = at + 1;
    const bool negated = i < glob.size() && (glob[i] == '!' || glob[i] == '^');
    if (negated) ++i;
    bool holds = false;
    bool first = true;  // a "]" first in the set is one of its members
    while (i < glob.size() && (glob[i] != ']' || first)) {
        first = false;
        if (glob[i] == '\\' && i + 1 < glob.size()) ++i;
        const Character low = characterAt(glob, i);
        i += low.size;
        std::uint32_t high = low.code;
        if (i + 1 < glob.size() && glob[i] == '-' && glob[i + 1] != ']') {
            ++i;
            if (glob[i] == '\\' && i + 1 < glob.size()) ++i;
            const Character last = characterAt(glob, i);
            i += last.size;
            high = last.code;
        }
        if (low.code <= c && c <= high) holds = true;
    }
    if (i >= glob.size()) return {};
    return {holds != negated, i + 1};
}

}  // namespace

bool globMatches(std::string_view glob, std::string_view name) {
    // Backtracking to the last "*" only: whatever a later "*" matches, an
    // earlier one need never take more, so the cost stays glob times name.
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
                    const Bracket bracket = bracketAt(glob, g, c.code);
                    if (bracket.end != 0) {
                        step = bracket.holds;
                        if (step) g = bracket.end;
                        break;
                    }
                    step = c.size == 1 && name[n] == '[';
                    if (step) ++g;
                    break;
                }
                default: {
                    std::size_t at = g;
                    if (glob[at] == '\\' && at + 1 < glob.size()) ++at;
                    const Character literal = characterAt(glob, at);
                    step = glob.compare(at, literal.size, name, n, c.size) == 0;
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

std::string globError(std::string_view glob) {
    if (glob.find('/') != std::string_view::npos) {
        return "a glob matches a name, never a path, so it cannot hold '/'";
    }
    for (std::size_t i = 0; i < glob.size(); ++i) {
        if (glob[i] == '\\') {
            ++i;
        } else if (glob[i] == '[') {
            const Bracket bracket = bracketAt(glob, i, 0);
            if (bracket.end == 0) return "'[' without its ']' (\\[ is the character itself)";
            i = bracket.end - 1;
        }
    }
    return {};
}

}  // namespace trawler
