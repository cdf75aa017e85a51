#include "search/match/literal_automaton.h"

#include <algorithm>

#include "search/match/ascii_fold.h"

namespace trawler::matcherDetail {

LiteralAutomaton::LiteralAutomaton(const std::vector<std::string>& patterns, bool foldCase,
                                   std::size_t denseLimit) {
    bool used[256] = {};
    for (const std::string& p : patterns) {
        for (const char c : p) used[static_cast<unsigned char>(c)] = true;
        longest_ = std::max(longest_, p.size());
    }
    for (unsigned c = 0; c < 256; ++c) {
        if (used[c]) classOf_[c] = static_cast<std::uint8_t>(classes_++);
    }
    // Class 0 is every byte no pattern holds; classes_ is at most 256.
    if (foldCase) {
        for (unsigned c = 'A'; c <= 'Z'; ++c) classOf_[c] = classOf_[c | 0x20];
    }
    const std::uint32_t k = classes_;

    // The trie, as sparse edges first: (state, class) -> child, built in
    // order so each state's edges can be found by search. A pattern is not
    // followed past a state where a shorter one ends: for whether a range
    // matches, the shorter one decides first.
    std::vector<std::vector<std::pair<std::uint8_t, std::uint32_t>>> children(1);
    std::vector<std::uint32_t> length(1, 0);
    for (const std::string& p : patterns) {
        std::uint32_t s = 0;
        bool covered = false;
        for (const char c : p) {
            if (length[s] != 0) {
                covered = true;
                break;
            }
            const std::uint8_t cls = classOf_[static_cast<unsigned char>(c)];
            auto& edges = children[s];
            auto it = std::find_if(edges.begin(), edges.end(),
                                   [cls](const auto& e) { return e.first == cls; });
            if (it != edges.end()) {
                s = it->second;
                continue;
            }
            const auto child = static_cast<std::uint32_t>(children.size());
            edges.emplace_back(cls, child);
            children.emplace_back();
            length.push_back(0);
            s = child;
        }
        if (!covered && length[s] == 0) {
            length[s] = static_cast<std::uint32_t>(p.size());
            // Longer patterns through this state can never end first.
            children[s].clear();
        }
    }
    const auto states = static_cast<std::uint32_t>(children.size());

    // Breadth-first: failure links, and the match length a state inherits
    // from the longest suffix of its string that ends a pattern.
    std::vector<std::uint32_t> order;
    order.reserve(states);
    order.push_back(0);
    fail_.assign(states, 0);
    matchLength_ = length;
    rootNext_.assign(k, 0);
    for (const auto& [cls, child] : children[0]) rootNext_[cls] = child;
    auto step = [&](std::uint32_t s, std::uint8_t cls) {
        // Only for states already linked, i.e. shallower ones.
        while (true) {
            for (const auto& [c, child] : children[s]) {
                if (c == cls) return child;
            }
            if (s == 0) return std::uint32_t{0};
            s = fail_[s];
        }
    };
    for (std::size_t head = 0; head < order.size(); ++head) {
        const std::uint32_t s = order[head];
        if (s != 0 && matchLength_[s] != 0) continue;  // matches end the search
        for (const auto& [cls, child] : children[s]) {
            fail_[child] = s == 0 ? 0 : step(fail_[s], cls);
            if (matchLength_[child] == 0) matchLength_[child] = matchLength_[fail_[child]];
            order.push_back(child);
        }
    }

    // Non-matching states, in breadth-first order, get dense rows if they fit.
    std::vector<std::uint32_t> denseId(states, 0);
    std::uint32_t live = 0;
    for (const std::uint32_t s : order) {
        if (s == 0 || matchLength_[s] == 0) denseId[s] = live++;
    }
    // In 64 bits: a 32-bit size_t would overflow for long pattern lists.
    const std::uint64_t cells = std::uint64_t{live} * k;
    std::uint32_t longest = 0;
    for (const std::string& p : patterns) {
        longest = std::max<std::uint32_t>(longest, static_cast<std::uint32_t>(p.size()));
    }
    if (cells * sizeof(std::uint32_t) <= denseLimit && cells + longest < UINT32_MAX) {
        matchBase_ = static_cast<std::uint32_t>(cells);
        table_.assign(static_cast<std::size_t>(cells), 0);
        auto encode = [&](std::uint32_t t) {
            return matchLength_[t] != 0 ? matchBase_ + matchLength_[t] - 1 : denseId[t] * k;
        };
        for (const std::uint32_t s : order) {
            if (s != 0 && matchLength_[s] != 0) continue;
            std::uint32_t* row = &table_[std::size_t{denseId[s]} * k];
            if (s == 0) {
                for (std::uint32_t c = 0; c < k; ++c) row[c] = encode(rootNext_[c]);
                continue;
            }
            // A missing edge leads where the failure state's row does; that
            // row is complete already, being shallower.
            const std::uint32_t* failRow = &table_[std::size_t{denseId[fail_[s]]} * k];
            std::copy(failRow, failRow + k, row);
            for (const auto& [cls, child] : children[s]) row[cls] = encode(child);
        }
        fail_.clear();
        fail_.shrink_to_fit();
        matchLength_.clear();
        matchLength_.shrink_to_fit();
        rootNext_.clear();
        rootNext_.shrink_to_fit();
        return;
    }
    // Sparse edges, flattened and sorted per state.
    edgeBegin_.resize(std::size_t{states} + 1);
    std::size_t edges = 0;
    for (std::uint32_t s = 0; s < states; ++s) {
        edgeBegin_[s] = static_cast<std::uint32_t>(edges);
        edges += children[s].size();
    }
    edgeBegin_[states] = static_cast<std::uint32_t>(edges);
    edgeClass_.reserve(edges);
    edgeTarget_.reserve(edges);
    for (std::uint32_t s = 0; s < states; ++s) {
        auto& list = children[s];
        std::sort(list.begin(), list.end());
        for (const auto& [cls, child] : list) {
            edgeClass_.push_back(cls);
            edgeTarget_.push_back(child);
        }
        list.clear();
        list.shrink_to_fit();
    }
}

std::size_t LiteralAutomaton::memoryBytes() const {
    return table_.size() * sizeof(std::uint32_t) +
           (edgeBegin_.size() + edgeTarget_.size() + fail_.size() + matchLength_.size() +
            rootNext_.size()) *
               sizeof(std::uint32_t) +
           edgeClass_.size();
}

std::size_t LiteralAutomaton::find(const char* data, std::size_t n, std::size_t from) const {
    const auto* y = reinterpret_cast<const unsigned char*>(data);
    return dense() ? findDense(y, n, from) : findSparse(y, n, from);
}

std::size_t LiteralAutomaton::findDense(const unsigned char* y, std::size_t n,
                                        std::size_t from) const {
    const std::uint32_t* table = table_.data();
    const std::uint32_t base = matchBase_;
    std::uint32_t s = 0;
    std::size_t i = from;
    // Four bytes a round: the table lookups form one chain, so unrolling only
    // spares the loop's own overhead.
    for (; i + 4 <= n; i += 4) {
        s = table[s + classOf_[y[i]]];
        if (s >= base) return i + 1 - (s - base + 1);
        s = table[s + classOf_[y[i + 1]]];
        if (s >= base) return i + 2 - (s - base + 1);
        s = table[s + classOf_[y[i + 2]]];
        if (s >= base) return i + 3 - (s - base + 1);
        s = table[s + classOf_[y[i + 3]]];
        if (s >= base) return i + 4 - (s - base + 1);
    }
    for (; i < n; ++i) {
        s = table[s + classOf_[y[i]]];
        if (s >= base) return i + 1 - (s - base + 1);
    }
    return npos;
}

std::size_t LiteralAutomaton::findAny(const char* data, std::size_t n, std::size_t from) const {
    constexpr std::size_t kStreams = 4;
    // Below this the overlaps and the set-up cost more than they save.
    constexpr std::size_t kMinStretch = 4096;
    const std::size_t overlap = longest_ - 1;
    if (!dense() || n - from < kStreams * (kMinStretch + overlap)) return find(data, n, from);
    const auto* y = reinterpret_cast<const unsigned char*>(data);
    const std::uint32_t* table = table_.data();
    const std::uint32_t base = matchBase_;
    const std::size_t quarter = (n - from) / kStreams;
    // Stretch k starts at begin[k] and must see every match starting before
    // begin[k + 1], so it ends overlap bytes past it; the last ends at n.
    std::size_t begin[kStreams];
    std::size_t end[kStreams];
    for (std::size_t k = 0; k < kStreams; ++k) begin[k] = from + k * quarter;
    for (std::size_t k = 0; k + 1 < kStreams; ++k) end[k] = begin[k + 1] + overlap;
    end[kStreams - 1] = n;
    // In step for the length all four share, then each to its own end.
    std::uint32_t state[kStreams] = {0, 0, 0, 0};
    std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    const unsigned char* y0 = y + begin[0];
    const unsigned char* y1 = y + begin[1];
    const unsigned char* y2 = y + begin[2];
    const unsigned char* y3 = y + begin[3];
    for (std::size_t i = 0; i < quarter; ++i) {
        s0 = table[s0 + classOf_[y0[i]]];
        s1 = table[s1 + classOf_[y1[i]]];
        s2 = table[s2 + classOf_[y2[i]]];
        s3 = table[s3 + classOf_[y3[i]]];
        if (std::max(std::max(s0, s1), std::max(s2, s3)) >= base) {
            const std::uint32_t states[kStreams] = {s0, s1, s2, s3};
            for (std::size_t k = 0; k < kStreams; ++k) {
                if (states[k] >= base) return begin[k] + i - (states[k] - base);
            }
        }
    }
    state[0] = s0;
    state[1] = s1;
    state[2] = s2;
    state[3] = s3;
    for (std::size_t k = 0; k < kStreams; ++k) {
        std::uint32_t s = state[k];
        for (std::size_t i = begin[k] + quarter; i < end[k]; ++i) {
            s = table[s + classOf_[y[i]]];
            if (s >= base) return i - (s - base);
        }
    }
    return npos;
}

std::size_t LiteralAutomaton::findSparse(const unsigned char* y, std::size_t n,
                                         std::size_t from) const {
    std::uint32_t s = 0;
    for (std::size_t i = from; i < n; ++i) {
        const std::uint8_t cls = classOf_[y[i]];
        // Each failure step shortens the match in progress, so the steps over
        // the whole range are at most its length.
        while (true) {
            if (s == 0) {
                s = rootNext_[cls];
                break;
            }
            const std::uint8_t* begin = edgeClass_.data() + edgeBegin_[s];
            const std::uint8_t* end = edgeClass_.data() + edgeBegin_[s + 1];
            const std::uint8_t* hit = std::lower_bound(begin, end, cls);
            if (hit != end && *hit == cls) {
                s = edgeTarget_[static_cast<std::size_t>(hit - edgeClass_.data())];
                break;
            }
            s = fail_[s];
        }
        if (matchLength_[s] != 0) return i + 1 - matchLength_[s];
    }
    return npos;
}

}  // namespace trawler::matcherDetail
