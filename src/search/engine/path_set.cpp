/*
 * Remembers distinct paths in an open-addressing table whose slots are single 64-bit words. Each
 * word packs a tag from the hash with the place of the path's text, which is appended to large
 * blocks and never moved or removed. A lookup compares tags first and reads the text only when
 * they agree. Nothing here locks, so calls that insert must not overlap.
 */
#include "search/engine/path_set.h"

#include <cstring>
#include <functional>
#include <utility>

namespace trawler {

namespace {
constexpr std::size_t kLengthBytes = sizeof(std::uint32_t);

// 64 bits even where std::hash gives 32 (a 32-bit build), since the tag is
// taken from the top: spread by splitmix64's finaliser.
std::uint64_t hashOf(std::string_view text) {
    std::uint64_t hash = std::hash<std::string_view>{}(text);
    hash = (hash ^ (hash >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    hash = (hash ^ (hash >> 27U)) * 0x94D049BB133111EBULL;
    return hash ^ (hash >> 31U);
}
}  // namespace

PathSet::PathSet() : slots_(64, 0) {}

PathSet::~PathSet() = default;

std::size_t PathSet::bytes() const {
    std::size_t bytes =
        slots_.capacity() * sizeof(std::uint64_t) + blocks_.capacity() * sizeof(Block);
    for (const Block& block : blocks_) bytes += block.size;
    return bytes;
}

std::string_view PathSet::text(std::uint64_t slot) const {
    const std::uint64_t place = slot >> kTagBits;
    const Block& block = blocks_[place >> kPositionBits];
    const char* at = block.data.get() + (place & ((std::uint64_t{1} << kPositionBits) - 1));
    std::uint32_t length = 0;
    // Texts are packed without padding, so a length may be unaligned: after a 5-byte path the next
    // record starts at byte 9.
    std::memcpy(&length, at, kLengthBytes);
    return {at + kLengthBytes, length};
}

std::uint64_t PathSet::store(std::string_view path) {
    const std::size_t need = kLengthBytes + path.size();
    constexpr std::size_t kBlock = std::size_t{1} << kPositionBits;
    if (blocks_.empty() || blocks_.back().size - blocks_.back().used < need) {
        // A path too long for a block has one of its own, at position 0.
        const std::size_t size = need > kBlock ? need : kBlock;
        blocks_.push_back({std::make_unique<char[]>(size), 0, size});
    }
    Block& block = blocks_.back();
    char* at = block.data.get() + block.used;
    const auto length = static_cast<std::uint32_t>(path.size());
    std::memcpy(at, &length, kLengthBytes);
    std::memcpy(at + kLengthBytes, path.data(), path.size());
    // The position fits its bits: a shared block's next record starts below kBlock, and an
    // oversized block is full after its one path.
    const std::uint64_t place =
        (static_cast<std::uint64_t>(blocks_.size() - 1) << kPositionBits) | block.used;
    block.used += need;
    return place;
}

bool PathSet::insert(std::string_view path) {
    const std::uint64_t hash = hashOf(path);
    // Never 0, which marks an empty slot.
    const std::uint64_t tag = ((hash >> (64 - kTagBits)) | 1U);
    const std::size_t mask = slots_.size() - 1;
    // The mask works as a modulo only because the slot count is a power of two: 64, then doubled.
    std::size_t at = static_cast<std::size_t>(hash) & mask;
    for (; slots_[at] != 0; at = (at + 1) & mask) {
        const std::uint64_t slot = slots_[at];
        if ((slot & ((std::uint64_t{1} << kTagBits) - 1)) == tag && text(slot) == path)
            return false;
    }
    slots_[at] = (store(path) << kTagBits) | tag;
    // At most two thirds stay filled, so every probe meets an empty slot and ends. With 64 slots
    // the 43rd path triggers growth (129 > 128).
    if (++size_ * 3 > slots_.size() * 2) grow();
    return true;
}

void PathSet::grow() {
    const std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(old.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint64_t slot : old) {
        if (slot == 0) continue;
        // A slot keeps only part of the hash, so it is computed again from the text; the blocks
        // stay put.
        std::size_t at = static_cast<std::size_t>(hashOf(text(slot))) & mask;
        while (slots_[at] != 0) at = (at + 1) & mask;
        slots_[at] = slot;
    }
}

}  // namespace trawler
