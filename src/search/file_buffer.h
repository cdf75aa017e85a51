#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace trawler {

// An owned byte buffer: the pattern, or the chunk a file is read into.
class FileBuffer {
  public:
    FileBuffer() = default;
    FileBuffer(FileBuffer&&) noexcept = default;
    FileBuffer& operator=(FileBuffer&&) noexcept = default;
    FileBuffer(const FileBuffer&) = delete;
    FileBuffer& operator=(const FileBuffer&) = delete;

    // Replaces the contents with the whole file, read to its end in binary, so
    // any kind of readable file (a pipe too) works. A file of more than limit
    // bytes fails with std::errc::file_too_large, having read at most one byte
    // past the limit (an endless device ends there). On failure the buffer is
    // left empty and the reason returned.
    std::error_code load(const std::string& path, std::size_t limit);
    // Replaces the contents with a copy of bytes.
    void assign(std::string_view bytes);
    // Makes room for at least capacity bytes; the contents are not kept.
    void reserve(std::size_t capacity);
    void release();

    char* data() { return data_.get(); }
    const char* data() const { return data_.get(); }
    std::size_t size() const { return length_; }
    std::size_t capacity() const { return capacity_; }
    std::string_view view() const { return {data_.get(), length_}; }

  private:
    std::unique_ptr<char[]> data_;
    std::size_t length_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace trawler
