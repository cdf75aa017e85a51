/*
 * Packs integers and strings into a flat byte string and reads them back in the same order.
 * Integers go lowest byte first whatever the machine's own order: 0x01020304 becomes 04 03 02 01.
 * Reads go through take, which throws WireError when too few bytes are left.
 */
#include "dist/wire.h"

namespace trawler::dist {

void WireWriter::u32(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) u8(static_cast<std::uint8_t>(value >> shift));
}

void WireWriter::u64(std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) u8(static_cast<std::uint8_t>(value >> shift));
}

void WireWriter::text(std::string_view value) {
    u64(value.size());
    bytes_.append(value);
}

std::string_view WireReader::take(std::size_t count) {
    // Subtracting keeps the test free of overflow for a huge count, as at_ never passes the end.
    if (bytes_.size() - at_ < count) throw WireError();
    const std::string_view part = bytes_.substr(at_, count);
    at_ += count;
    return part;
}

std::uint8_t WireReader::u8() { return static_cast<std::uint8_t>(take(1)[0]); }

std::uint32_t WireReader::u32() {
    const std::string_view part = take(4);
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(part[i]);
    return value;
}

std::uint64_t WireReader::u64() {
    const std::string_view part = take(8);
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(part[i]);
    return value;
}

std::string WireReader::text() {
    const std::uint64_t size = u64();
    // Tested at 64 bits, before the cast could cut the size down where size_t is narrower.
    if (size > bytes_.size() - at_) throw WireError();
    return std::string(take(static_cast<std::size_t>(size)));
}

}  // namespace trawler::dist
