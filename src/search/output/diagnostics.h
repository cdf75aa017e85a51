#pragma once

#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

namespace trawler {

// Where the tool's messages go: one line "trawler: <subject>: <reason>" each.
// Lines from several threads never interleave. On a terminal, a status line
// (the progress of a run) may stand below them: it is erased before each message.
class Diagnostics {
  public:
    explicit Diagnostics(std::ostream& out) : out_(out) {}
    Diagnostics(const Diagnostics&) = delete;
    Diagnostics& operator=(const Diagnostics&) = delete;

    // A path that could not be walked or read: the run goes on without it.
    void warn(std::string_view subject, std::string_view reason);
    void warn(std::string_view subject, const std::error_code& error);
    // A failure that ends the run with status 2.
    void fatal(std::string_view subject, std::string_view reason);
    // One that concerns no path in particular: "trawler: <reason>".
    void fatal(std::string_view reason);
    void fatal(std::string_view subject, const std::error_code& error);
    // A line of information as it is, without the "trawler: " of messages.
    void note(std::string_view text);
    // "trawler: out of memory", written without allocating.
    void outOfMemory();

    // Draws text, which holds no line end and is shorter than columns (the
    // terminal's width), over the status line; the cursor stays on that
    // line. An empty text erases it. Nothing drawn reaches the last column,
    // so no terminal wraps it onto a line of its own.
    void status(std::string_view text, std::size_t columns = kUnknownColumns);

    // The width assumed where the terminal's is unknown.
    static constexpr std::size_t kUnknownColumns = 80;

  private:
    void line(std::string_view subject, std::string_view reason);
    void emit(std::string text);  // one whole line, written at once

    // Overwrites the status line with text and blanks what is left of it,
    // within columns.
    void drawStatus(std::string& out, std::string_view text, std::size_t columns);

    std::mutex mutex_;
    std::ostream& out_;            // guarded by mutex_
    std::size_t statusWidth_ = 0;  // of the status line on screen; guarded by mutex_
    std::size_t statusColumns_ = kUnknownColumns;  // the width it was drawn at; likewise
};

}  // namespace trawler
