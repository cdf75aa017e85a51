/*
 * Formats each message as one string before taking the lock, so the mutex covers only write and
 * flush; the out-of-memory message bypasses this and writes a constant.
 */
#include "search/diagnostics.h"

#include <string>

#include "search/platform.h"

void Diagnostics::warn(std::string_view subject, std::string_view reason) { line(subject, reason); }

void Diagnostics::warn(std::string_view subject, const std::error_code& error) {
    // The temporary string lives until the call returns, so the view of it stays valid.
    warn(subject, error.message());
}

void Diagnostics::fatal(std::string_view subject, std::string_view reason) {
    line(subject, reason);
}

void Diagnostics::fatal(std::string_view reason) { emit(std::string("trawler: ").append(reason)); }

void Diagnostics::fatal(std::string_view subject, const std::error_code& error) {
    fatal(subject, error.message());
}

void Diagnostics::line(std::string_view subject, std::string_view reason) {
#ifdef _WIN32
    std::string shown;
    showPath(subject, shown);  // paths are shown in the ANSI code page
    // The view now points into shown, which must stay alive until the line is built.
    subject = shown;
#endif
    emit(std::string("trawler: ").append(subject).append(": ").append(reason));
}

void Diagnostics::emit(std::string text) {
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    out_.flush();
}

void Diagnostics::outOfMemory() {
    static constexpr char kLine[] = "trawler: out of memory\n";
    std::lock_guard lock(mutex_);
    // Less one, to leave out the array's terminating NUL.
    out_.write(kLine, sizeof kLine - 1);
    out_.flush();
}
