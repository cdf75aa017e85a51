#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "search/output/diagnostics.h"
#include "search/output/results_sink.h"

namespace trawler {

// The results file, or standard output: one line per result, then
// "Found: N", written through a text-mode stream, so lines end as the
// platform's text files do. Lines are gathered and written whole, at least
// every 100 ms, so a reader of the file sees only whole lines and sees them
// while the run goes on. Each batch is written in pieces of whole lines laid
// along the file's pages (firstWrite), so that even a killed process leaves a
// cut line as rarely as the system allows. Every failure is returned; a write
// to a file of its own that fails midway is cut back to the last whole line.
// Warnings go to the diagnostics.
class ResultsFile final : public ResultsSink {
  public:
    // How results are written: what ends each path, and whether the count
    // line follows them (NUL-ended paths are for other programs, which would
    // take the count line for a path).
    struct Format {
        char pathEnd = '\n';
        bool countLine = true;
    };

    ResultsFile(Diagnostics& diagnostics, Format format)
        : diagnostics_(diagnostics), format_(format) {}
    explicit ResultsFile(Diagnostics& diagnostics) : ResultsFile(diagnostics, Format{}) {}

    // Creates the file, or truncates an existing one.
    std::error_code open(const std::string& path);
    // Writes to standard output as it stands: nothing is truncated or cut
    // back there, since what it leads to is the caller's. Its file is the
    // walk's to recognise only when it is a regular file.
    void openStandardOutput();
    // Writes out what is gathered and closes the file (standard output stays open).
    std::error_code close();
    // What is written to, while open.
    std::FILE* stream() const { return file_; }
    // The count the run finished with; 0 before that.
    long long count() const { return count_; }

    std::error_code result(std::string_view path) override;
    void warning(std::string_view subject, std::string_view reason) override;
    std::error_code finish(long long count) override;
    std::error_code flushIfDue() override;
    std::error_code flush() override;
    std::optional<OwnFile> ownFile() const override;

    // How long the first write of batch, a run of whole lines to be written
    // at offset of the file, is: it ends at a line end, and crosses a page
    // boundary of the file (every page bytes) only inside its first line, or
    // not at all. A process killed inside a write (SIGKILL, which nothing can
    // catch) is stopped at a page boundary; with writes cut so, that can
    // leave half a line only while the kernel moves from the first page of a
    // write to the next, and the part of a line before it is all it holds.
    static std::size_t firstWrite(std::string_view batch, std::uint64_t offset, std::size_t page);

  private:
    // Where the kernel's writes may be stopped: a page, or a multiple of one.
    static constexpr std::size_t kPageBytes = 4096;

    static constexpr std::size_t kBatchBytes = std::size_t{64} * 1024;

    // Adds a line; writes out what is gathered once it is large or old enough.
    std::error_code append(std::string_view line);
    std::chrono::steady_clock::time_point due() const { return oldest_ + kFlushInterval; }

    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    Diagnostics& diagnostics_;
    const Format format_;
    std::unique_ptr<std::FILE, Closer> owned_;  // the file opened, if one was
    std::FILE* file_ = nullptr;                 // what is written to
    std::string path_;
    std::string buffer_;
    std::string shown_;  // a result as shown, where that differs from its path text
    std::chrono::steady_clock::time_point oldest_;  // when the first gathered line came
    long whole_ = -1;  // where the last whole line written ends; -1: unknown, or not to be cut
    long long count_ = 0;
};

}  // namespace trawler
