#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace trawler {

// The results file: text lines written through a text-mode stream, so lines
// end as the platform's text files do. Lines are gathered and written whole,
// at least every 100 ms, so a reader of the file sees only whole lines and
// sees them while the run goes on. Every failure is returned, since a results
// file that silently lacks lines is a wrong answer; a write that fails midway
// is cut back to the last whole line.
class ResultsWriter {
  public:
    static constexpr std::chrono::milliseconds kFlushInterval{100};

    // Creates the file, or truncates an existing one.
    std::error_code open(const std::string& path);
    // Adds a line; writes out what is gathered once it is large or old enough.
    std::error_code append(std::string_view line);
    // Writes out every gathered line now.
    std::error_code flush();
    // Whether gathered lines wait to be written, and until when they may.
    bool pending() const { return !buffer_.empty(); }
    std::chrono::steady_clock::time_point due() const { return oldest_ + kFlushInterval; }
    std::error_code close();
    std::FILE* stream() const { return file_.get(); }
    const std::string& path() const { return path_; }

  private:
    static constexpr std::size_t kBatchBytes = std::size_t{64} * 1024;

    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, Closer> file_;
    std::string path_;
    std::string buffer_;
    std::chrono::steady_clock::time_point oldest_;  // when the first gathered line came
    long whole_ = -1;  // where the last whole line written ends; -1: unknown
};

}  // namespace trawler
