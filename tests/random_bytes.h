#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace trawler {

// n bytes drawn uniformly from alphabet: the matcher's tests and its benchmark
// build their random haystacks and patterns alike.
inline std::string randomBytes(std::mt19937& rng, std::size_t n, std::string_view alphabet) {
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = alphabet[pick(rng)];
    return bytes;
}

}  // namespace trawler
