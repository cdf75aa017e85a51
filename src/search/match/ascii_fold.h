#pragma once

#include <array>
#include <cstdint>

namespace trawler::matcherDetail {

// ASCII case folding: A-Z to a-z, every other byte to itself. Bytes of 0x80
// and above are never letters here, whatever a locale says.
constexpr bool isAsciiLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

constexpr unsigned char foldByte(unsigned char c) {
    return isAsciiLetter(c) ? static_cast<unsigned char>(c | 0x20) : c;
}

inline constexpr std::array<std::uint8_t, 256> kFoldTable = [] {
    std::array<std::uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) table[i] = foldByte(static_cast<unsigned char>(i));
    return table;
}();

}  // namespace trawler::matcherDetail
