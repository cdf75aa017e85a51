#include "search/matcher.h"

#include <algorithm>
#include <cstring>
#include <functional>

Matcher::Matcher(std::string_view pattern)
    : size_(pattern.size()), storage_(new char[pattern.size() + 1]) {
    std::memcpy(storage_.get(), pattern.data(), pattern.size());
    pattern_ = std::string_view(storage_.get(), size_);
    if (size_ > 1) {
        // Boyer-Moore with the good-suffix rule: linear for a first-match search,
        // and its tables are built once here rather than per searched range.
        std::boyer_moore_searcher<const char*> bm(pattern_.data(), pattern_.data() + size_);
        searcher_ = [bm](const char* first, const char* last) { return bm(first, last).first; };
    }
}

Matcher::~Matcher() = default;

std::size_t Matcher::find(const char* data, std::size_t length) const {
    if (size_ == 0) return 0;
    if (length < size_) return npos;
    if (size_ == 1) {
        const void* hit = std::memchr(data, static_cast<unsigned char>(pattern_[0]), length);
        return hit ? static_cast<const char*>(hit) - data : npos;
    }
    const char* end = data + length;
    const char* hit = searcher_(data, end);
    return hit == end ? npos : static_cast<std::size_t>(hit - data);
}
