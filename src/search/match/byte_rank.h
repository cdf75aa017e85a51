#pragma once

#include <cstdint>

namespace trawler {

// How common each byte value is in the files people search: source code, prose
// and executables weighted alike. 0 is the rarest byte, 255 the most common.
// The prefilter keys on the two rarest needle bytes, so that candidates (and
// the verification they cost) stay few. Made by scripts/gen_byte_ranks.py.
namespace matcherDetail {

// clang-format off
// Indexed by byte value, sixteen values a row.
inline constexpr std::uint8_t kByteRank[256] = {
    255, 223, 186, 182, 194, 187, 177, 145, 216, 232, 238, 101, 124, 121, 170, 230,
    200, 140, 102, 58, 103, 81, 60, 59, 173, 50, 46, 52, 91, 51, 41, 166,
    254, 95, 197, 163, 236, 134, 119, 109, 218, 209, 205, 100, 204, 196, 214, 234,
    225, 213, 185, 167, 175, 162, 157, 141, 181, 193, 165, 191, 208, 192, 210, 56,
    171, 226, 168, 198, 221, 217, 164, 161, 252, 224, 87, 130, 229, 195, 183, 176,
    202, 67, 188, 206, 203, 169, 148, 135, 150, 96, 74, 153, 174, 158, 86, 240,
    155, 248, 219, 241, 239, 253, 231, 215, 228, 249, 146, 178, 242, 227, 246, 245,
    237, 125, 244, 250, 251, 233, 199, 179, 212, 190, 104, 137, 154, 147, 68, 77,
    156, 108, 53, 207, 211, 201, 70, 55, 123, 243, 40, 235, 115, 220, 45, 34,
    143, 17, 19, 20, 97, 36, 7, 6, 78, 8, 0, 13, 54, 23, 4, 12,
    128, 2, 10, 25, 49, 18, 5, 3, 80, 15, 29, 16, 65, 14, 1, 21,
    107, 11, 9, 24, 92, 33, 90, 63, 126, 76, 112, 32, 127, 79, 111, 73,
    189, 160, 129, 159, 118, 110, 144, 184, 120, 106, 48, 22, 30, 28, 47, 35,
    133, 72, 113, 43, 27, 31, 44, 39, 117, 38, 57, 84, 26, 37, 88, 138,
    136, 71, 75, 42, 66, 61, 82, 105, 222, 172, 85, 151, 93, 94, 99, 132,
    139, 64, 83, 89, 62, 69, 142, 131, 152, 98, 116, 122, 114, 149, 180, 247
};
// clang-format on

}  // namespace matcherDetail

}  // namespace trawler
