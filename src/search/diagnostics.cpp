#include "search/diagnostics.h"

#include <string>

void Diagnostics::warn(std::string_view subject, std::string_view reason) {
    line(subject, reason);
    std::lock_guard lock(mutex_);
    ++warnings_;
}

void Diagnostics::warn(std::string_view subject, const std::error_code& error) {
    warn(subject, error.message());
}

void Diagnostics::fatal(std::string_view subject, std::string_view reason) {
    line(subject, reason);
}

void Diagnostics::fatal(std::string_view subject, const std::error_code& error) {
    fatal(subject, error.message());
}

std::size_t Diagnostics::warnings() const {
    std::lock_guard lock(mutex_);
    return warnings_;
}

void Diagnostics::line(std::string_view subject, std::string_view reason) {
    std::string text = "trawler: ";
    text.append(subject).append(": ").append(reason).push_back('\n');
    std::lock_guard lock(mutex_);
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    out_.flush();
}
