#include "search/output/diagnostics.h"

#include <string>

#include "search/output/path_display.h"

namespace trawler {

void Diagnostics::warn(std::string_view subject, std::string_view reason) { line(subject, reason); }

void Diagnostics::warn(std::string_view subject, const std::error_code& error) {
    warn(subject, error.message());
}

void Diagnostics::fatal(std::string_view subject, std::string_view reason) {
    line(subject, reason);
}

void Diagnostics::fatal(std::string_view reason) { emit(std::string("trawler: ").append(reason)); }

void Diagnostics::fatal(std::string_view subject, const std::error_code& error) {
    fatal(subject, error.message());
}

void Diagnostics::note(std::string_view text) { emit(std::string(text)); }

void Diagnostics::line(std::string_view subject, std::string_view reason) {
    std::string room;
    bool exact = true;
    subject = displayPath(subject, room, exact);
    emit(std::string("trawler: ").append(subject).append(": ").append(reason));
}

void Diagnostics::emit(std::string text) {
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    if (statusWidth_ > 0) {
        // The message starts where the status line stood; the next status
        // redraw puts it back below.
        std::string erased;
        drawStatus(erased, "");
        text.insert(0, erased);
    }
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    out_.flush();
}

void Diagnostics::outOfMemory() {
    static constexpr char kLine[] = "trawler: out of memory\n";
    std::lock_guard lock(mutex_);
    out_.write(kLine, sizeof kLine - 1);
    out_.flush();
}

void Diagnostics::status(std::string_view text) {
    std::string out;
    std::lock_guard lock(mutex_);
    if (text.empty() && statusWidth_ == 0) return;
    drawStatus(out, text);
    out_.write(out.data(), static_cast<std::streamsize>(out.size()));
    out_.flush();
}

void Diagnostics::drawStatus(std::string& out, std::string_view text) {
    // Carriage return and spaces rather than terminal control sequences, which
    // not every console understands.
    out.push_back('\r');
    out.append(text);
    if (text.size() < statusWidth_) out.append(statusWidth_ - text.size(), ' ');
    if (text.empty()) out.push_back('\r');
    statusWidth_ = text.size();
}

}  // namespace trawler
