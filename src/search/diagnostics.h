#pragma once

#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

// Where the tool's messages go: one line "trawler: <subject>: <reason>" each.
// Lines from several threads never interleave.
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
    // "trawler: out of memory", written without allocating.
    void outOfMemory();

  private:
    void line(std::string_view subject, std::string_view reason);
    void emit(std::string text);  // one whole line, written at once

    std::mutex mutex_;
    std::ostream& out_;  // guarded by mutex_
};
