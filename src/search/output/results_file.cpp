#include "search/output/results_file.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "search/output/path_display.h"
#include "search/system/platform.h"

namespace trawler {

namespace {
std::error_code lastError(std::errc fallback) {
    // Not every C library sets errno for stream failures.
    return errno != 0 ? std::error_code(errno, std::generic_category())
                      : std::make_error_code(fallback);
}
}  // namespace

std::error_code ResultsFile::open(const std::string& path) {
    errno = 0;
    owned_.reset(openForWriting(path));
    if (!owned_) return lastError(std::errc::io_error);
    file_ = owned_.get();
    path_ = path;
    whole_ = 0;
    // Unbuffered: each batch of whole lines reaches the file in one write.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    return {};
}

void ResultsFile::openStandardOutput() {
    file_ = stdout;  // a text-mode stream, as the file is
    path_.clear();
    whole_ = -1;
    std::setvbuf(file_, nullptr, _IONBF, 0);
}

std::error_code ResultsFile::result(std::string_view path) {
    bool exact = true;
    const std::string_view shown = displayPath(path, shown_, exact);
    // Still listed, so it is counted and can be looked for.
    if (!exact) warning(path, kInexactPathWarning);
    return append(shown);
}

void ResultsFile::warning(std::string_view subject, std::string_view reason) {
    diagnostics_.warn(subject, reason);
}

std::error_code ResultsFile::finish(long long count) {
    count_ = count;
    if (format_.countLine) {
        if (std::error_code error = append("Found: " + std::to_string(count))) return error;
    }
    return flush();
}

std::optional<ResultsSink::OwnFile> ResultsFile::ownFile() const {
    if (file_ == nullptr) return std::nullopt;
    // Standard output led into the tree (-o - > tree/out.txt) is met like the
    // file it is, by identity; a pipe or a terminal is never met.
    if (!owned_ && !isRegularFile(file_)) return std::nullopt;
    OwnFile own{std::nullopt, path_};
    FileIdentity identity;
    if (!identify(file_, identity)) own.identity = identity;
    return own;
}

std::error_code ResultsFile::flushIfDue() {
    if (buffer_.empty() || std::chrono::steady_clock::now() < due()) return {};
    return flush();
}

std::error_code ResultsFile::append(std::string_view line) {
    const auto now = std::chrono::steady_clock::now();
    if (buffer_.empty()) oldest_ = now;
    buffer_.append(line).push_back(format_.pathEnd);
    if (buffer_.size() >= kBatchBytes || now >= due()) return flush();
    return {};
}

std::size_t ResultsFile::firstWrite(std::string_view batch, std::uint64_t offset,
                                    std::size_t page) {
    const std::size_t toBoundary = page - static_cast<std::size_t>(offset % page);
    if (batch.size() <= toBoundary) return batch.size();
    // The lines that end within this page go alone: that write crosses nothing.
    const std::size_t inPage = batch.rfind('\n', toBoundary - 1);
    if (inPage != std::string_view::npos) return inPage + 1;
    // The first line crosses the boundary: with it go the lines that end
    // before the next boundary after its end, which this write does not cross.
    const std::size_t first = batch.find('\n', toBoundary);
    if (first == std::string_view::npos) return batch.size();
    const std::size_t limit = toBoundary + ((first - toBoundary) / page + 1) * page;
    if (limit >= batch.size()) return batch.size();
    return batch.rfind('\n', limit - 1) + 1;
}

std::error_code ResultsFile::flush() {
    if (buffer_.empty()) return {};
    errno = 0;
    std::size_t written = 0;
    bool whole = true;
    while (whole && written < buffer_.size()) {
        std::size_t piece = buffer_.size() - written;
        // Laid along the pages where the file's position is known; a text-mode
        // stream that doubles line ends writes more bytes than it is given, so
        // there, and on pipes, a batch goes whole.
        if (!kTextLineEndsDoubled && whole_ >= 0) {
            piece = firstWrite(std::string_view(buffer_).substr(written),
                               static_cast<std::uint64_t>(whole_) + written, kPageBytes);
        }
        const std::size_t done = std::fwrite(buffer_.data() + written, 1, piece, file_);
        written += done;
        whole = done == piece;
    }
    whole = whole && std::fflush(file_) == 0;
    if (!whole) {
        const std::error_code error = writeError(file_, std::errc::io_error);
        // Part of the batch may have reached the file: cut it back to the last
        // whole line, since half a path can name another file. Where the file
        // cannot be cut (a device, a pipe) there is nothing more to do.
        if (whole_ >= 0) {
            const std::size_t keep =
                buffer_.rfind(format_.pathEnd, written == 0 ? 0 : written - 1) + 1;
            std::uint64_t bytes = written == 0 ? 0 : keep;
            if (kTextLineEndsDoubled) {
                bytes += static_cast<std::uint64_t>(
                    std::count(buffer_.begin(), buffer_.begin() + static_cast<long>(bytes), '\n'));
            }
            (void)truncateFile(file_, static_cast<std::uint64_t>(whole_) + bytes);
        }
        buffer_.clear();
        return error;
    }
    buffer_.clear();
    // Where the file ends now, after whole lines only. The position, not a
    // count of bytes, since a text-mode stream may write more than it is given.
    if (owned_) whole_ = std::ftell(file_);
    return {};
}

std::error_code ResultsFile::close() {
    std::error_code error = flush();
    errno = 0;
    file_ = nullptr;
    std::FILE* file = owned_.release();
    if (file != nullptr && std::fclose(file) != 0 && !error) error = lastError(std::errc::io_error);
    return error;
}

}  // namespace trawler
