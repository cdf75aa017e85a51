#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace trawler::dist {

// A message's bytes, built field by field: integers little-endian in fixed
// widths and strings by their length, so every rank reads what another wrote
// whatever its compiler.
class WireWriter {
  public:
    void u8(std::uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
    void u32(std::uint32_t value);
    void u64(std::uint64_t value);
    void text(std::string_view value);

    std::string& bytes() { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

  private:
    std::string bytes_;
};

// Thrown by WireReader for a message that ends too soon: a bug, or another
// version of the program on some rank.
class WireError : public std::runtime_error {
  public:
    WireError() : std::runtime_error("malformed message between ranks") {}
};

class WireReader {
  public:
    explicit WireReader(std::string_view bytes) : bytes_(bytes) {}
    std::uint8_t u8();
    std::uint32_t u32();
    std::uint64_t u64();
    std::string text();
    bool atEnd() const { return at_ == bytes_.size(); }

  private:
    std::string_view take(std::size_t count);

    std::string_view bytes_;
    std::size_t at_ = 0;
};

}  // namespace trawler::dist
