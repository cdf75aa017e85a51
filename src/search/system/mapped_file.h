#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace trawler {

// A whole file's bytes, read-only, for as long as this lives. Mapped where
// the system allows, so that a large file in the page cache is neither copied
// nor backed by fresh memory; read into memory elsewhere. The file must not
// be shortened in place while mapped; files replaced by renaming are safe.
class MappedFile {
  public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() { close(); }

    // Maps path; no such file is ENOENT; larger than limit is EFBIG.
    std::error_code open(const std::string& path, std::uint64_t limit);
    void close();
    std::string_view bytes() const { return {data_, size_}; }

  private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
    std::string read_;  // the bytes, where they are read rather than mapped
};

}  // namespace trawler
