#include "search/file_buffer.h"

#include <algorithm>
#include <cstring>

#include "search/system/platform.h"

namespace trawler {

std::error_code FileBuffer::load(const std::string& path, std::size_t limit) {
    release();
    InputFile file;
    if (std::error_code error = file.open(path, InputFile::Mode::Blocking)) return error;
    bool regular = false;
    std::uint64_t size = 0;
    if (std::error_code error = file.regularFileSize(regular, size)) return error;
    const auto tooLarge = std::make_error_code(std::errc::file_too_large);
    if (regular && size > limit) return tooLarge;
    // The size is a hint only: the file is read to its end, so one that grows or
    // shrinks meanwhile still yields exactly the bytes read. Room for one byte
    // more than the limit tells a file of exactly the limit from a larger one.
    const std::size_t most = limit + 1;
    std::size_t capacity = std::min<std::size_t>(std::size_t{64} * 1024, most);
    if (regular && size + 1 > capacity) capacity = static_cast<std::size_t>(size + 1);
    std::unique_ptr<char[]> bytes(new char[capacity]);
    std::size_t length = 0;
    for (;;) {
        if (length == capacity) {
            if (capacity == most) return tooLarge;
            const std::size_t grown = capacity > most / 2 ? most : capacity * 2;
            std::unique_ptr<char[]> larger(new char[grown]);
            std::memcpy(larger.get(), bytes.get(), length);
            bytes = std::move(larger);
            capacity = grown;
        }
        std::size_t got = 0;
        if (std::error_code error = file.read(bytes.get() + length, capacity - length, got)) {
            return error;
        }
        if (got == 0) break;
        length += got;
    }
    data_ = std::move(bytes);
    length_ = length;
    capacity_ = capacity;
    return {};
}

void FileBuffer::assign(std::string_view bytes) {
    reserve(bytes.size());
    if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
    length_ = bytes.size();
}

void FileBuffer::reserve(std::size_t capacity) {
    if (capacity <= capacity_ && data_) {
        length_ = 0;
        return;
    }
    data_.reset(new char[capacity == 0 ? 1 : capacity]);
    capacity_ = capacity;
    length_ = 0;
}

void FileBuffer::release() {
    data_.reset();
    length_ = 0;
    capacity_ = 0;
}

}  // namespace trawler
