#include "search/output/diagnostics.h"

#include <algorithm>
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
        drawStatus(erased, "", statusColumns_);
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

void Diagnostics::status(std::string_view text, std::size_t columns) {
    std::string out;
    std::lock_guard lock(mutex_);
    if (text.empty() && statusWidth_ == 0) return;
    drawStatus(out, text, columns);
    out_.write(out.data(), static_cast<std::streamsize>(out.size()));
    out_.flush();
}

void Diagnostics::drawStatus(std::string& out, std::string_view text, std::size_t columns) {
    // Carriage return and spaces rather than terminal control sequences, which
    // not every console understands. The last column stays empty: some
    // terminals wrap as soon as it is written.
    const std::size_t room = columns > 1 ? columns - 1 : 1;
    text = text.substr(0, room);
    out.push_back('\r');
    out.append(text);
    // After a narrowing, the old line is blanked only as far as the new width,
    // or the blanks themselves would wrap.
    const std::size_t blank = std::min(statusWidth_, room);
    if (text.size() < blank) out.append(blank - text.size(), ' ');
    if (text.empty()) out.push_back('\r');
    statusWidth_ = text.size();
    statusColumns_ = columns;
}

}  // namespace trawler
