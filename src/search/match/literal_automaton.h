#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trawler::matcherDetail {

// Aho-Corasick over byte classes: every byte that occurs in no pattern is one
// class, each other byte (both cases of a letter, when case is ignored) one
// more. Built once; find() is const and may run on several threads at once.
// A dense table (one row of next states per state) when it fits a fixed
// budget; beyond it, each state keeps only its own edges and a failure link,
// which is slower per byte but linear too, and small whatever the patterns.
class LiteralAutomaton {
  public:
    // The dense table is used while it stays within this many bytes; 10,000
    // identifiers of the Linux tree take about half of it.
    static constexpr std::size_t kDenseLimit = std::size_t{48} << 20;

    // patterns: distinct and non-empty, folded already when foldCase.
    LiteralAutomaton(const std::vector<std::string>& patterns, bool foldCase,
                     std::size_t denseLimit = kDenseLimit);

    // Start of the occurrence that ends first among those starting at or
    // after from, or npos.
    std::size_t find(const char* data, std::size_t n, std::size_t from) const;

    // The start of some occurrence starting at or after from, or npos. On a
    // long range the dense table is run over four stretches at once, each
    // overlapping the next by the longest pattern less one: four chains of
    // lookups that do not wait on one another, where one chain waits on
    // every load.
    std::size_t findAny(const char* data, std::size_t n, std::size_t from) const;

    // Bytes held by the tables.
    std::size_t memoryBytes() const;
    bool dense() const { return !table_.empty(); }

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  private:
    std::size_t findDense(const unsigned char* y, std::size_t n, std::size_t from) const;
    std::size_t findSparse(const unsigned char* y, std::size_t n, std::size_t from) const;

    std::uint8_t classOf_[256] = {};
    std::size_t longest_ = 0;
    std::uint32_t classes_ = 1;
    // Dense: table_[state * classes_ + class], state ids premultiplied by
    // classes_; values from matchBase_ on mean a match of length value - matchBase_ + 1.
    std::vector<std::uint32_t> table_;
    std::uint32_t matchBase_ = 0;
    // Sparse: state s has edges edgeClass_/edgeTarget_[edgeBegin_[s], edgeBegin_[s + 1]),
    // sorted by class; root transitions are a dense row.
    std::vector<std::uint32_t> edgeBegin_;
    std::vector<std::uint8_t> edgeClass_;
    std::vector<std::uint32_t> edgeTarget_;
    std::vector<std::uint32_t> fail_;
    std::vector<std::uint32_t> matchLength_;  // 0 when no pattern ends at the state
    std::vector<std::uint32_t> rootNext_;
};

}  // namespace trawler::matcherDetail
