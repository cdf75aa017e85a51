/*
 * Gathers result lines in memory and writes them in batches, once kBatchBytes is reached or due()
 * has passed at an append. A successful open must come before the first flush of gathered lines,
 * and close writes what remains.
 */
#include "search/results_writer.h"

#include <cerrno>

#include "search/platform.h"

namespace {
std::error_code lastError(std::errc fallback) {
    // Not every C library sets errno for stream failures.
    return errno != 0 ? std::error_code(errno, std::generic_category())
                      : std::make_error_code(fallback);
}
}  // namespace

std::error_code ResultsWriter::open(const std::string& path) {
    // Successful calls leave errno alone, so an old value would otherwise be reported as this
    // failure.
    errno = 0;
#ifdef _WIN32
    file_.reset(::_wfopen(systemPath(path).c_str(), L"w"));  // path text is UTF-8 there
#else
    file_.reset(std::fopen(path.c_str(), "w"));
#endif
    if (!file_) return lastError(std::errc::io_error);
    path_ = path;
    // Unbuffered: each batch of whole lines reaches the file in one write.
    std::setvbuf(file_.get(), nullptr, _IONBF, 0);
    return {};
}

std::error_code ResultsWriter::append(std::string_view line) {
    const auto now = std::chrono::steady_clock::now();
    if (buffer_.empty()) oldest_ = now;
    buffer_.append(line).push_back('\n');
    if (buffer_.size() >= kBatchBytes || now >= due()) return flush();
    return {};
}

std::error_code ResultsWriter::flush() {
    if (buffer_.empty()) return {};
    errno = 0;
    const bool written =
        std::fwrite(buffer_.data(), 1, buffer_.size(), file_.get()) == buffer_.size() &&
        std::fflush(file_.get()) == 0;
    // Emptied even after a failed write, so close does not write the same lines again.
    buffer_.clear();
    if (!written) return lastError(std::errc::io_error);
    return {};
}

std::error_code ResultsWriter::close() {
    std::error_code error = flush();
    errno = 0;
    // Released first, so the stream is closed once even if fclose fails; an error from flush takes
    // precedence.
    std::FILE* file = file_.release();
    if (file != nullptr && std::fclose(file) != 0 && !error) error = lastError(std::errc::io_error);
    return error;
}
