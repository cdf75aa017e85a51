#include "search/results_writer.h"

#include <cerrno>

namespace {
std::error_code lastError(std::errc fallback) {
    // Not every C library sets errno for stream failures.
    return errno != 0 ? std::error_code(errno, std::generic_category())
                      : std::make_error_code(fallback);
}
}  // namespace

std::error_code ResultsWriter::open(const std::string& path) {
    errno = 0;
    file_.reset(std::fopen(path.c_str(), "w"));
    if (!file_) return lastError(std::errc::io_error);
    return {};
}

std::error_code ResultsWriter::writeLine(std::string_view line) {
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), file_.get()) != line.size() ||
        std::fputc('\n', file_.get()) == EOF || std::fflush(file_.get()) != 0) {
        return lastError(std::errc::io_error);
    }
    return {};
}

std::error_code ResultsWriter::close() {
    errno = 0;
    std::FILE* file = file_.release();
    if (file != nullptr && std::fclose(file) != 0) return lastError(std::errc::io_error);
    return {};
}
