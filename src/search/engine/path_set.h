#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace trawler {

// A set of path texts, kept compactly: each path costs its bytes, four for
// its length, and a slot of eight bytes in a table kept between a third and
// two thirds full (12 to 24 bytes a path). The texts sit end to end in blocks
// of 1 MiB, never moved, so growing the table rehashes slots only.
class PathSet {
  public:
    PathSet();
    ~PathSet();
    PathSet(const PathSet&) = delete;
    PathSet& operator=(const PathSet&) = delete;

    // Adds path; whether it was not there yet.
    bool insert(std::string_view path);
    std::size_t size() const { return size_; }
    // What the set holds in memory: its blocks and its table.
    std::size_t bytes() const;

  private:
    static constexpr unsigned kPositionBits = 20;  // a block is 1 << 20 bytes
    static constexpr unsigned kTagBits = 20;       // of the hash, kept in the slot

    std::string_view text(std::uint64_t slot) const;
    // Where a text goes in the blocks, copied there.
    std::uint64_t store(std::string_view path);
    void grow();

    // Each: its bytes, how many are used, its size (a block for one long
    // path is as long as that path).
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t used = 0;
        std::size_t size = 0;
    };
    std::vector<Block> blocks_;
    // 0: empty; else the block, the position in it and the hash's tag.
    std::vector<std::uint64_t> slots_;
    std::size_t size_ = 0;
};

}  // namespace trawler
