#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "search/system/platform.h"

namespace trawler {

// Where a run's output goes. The engine hands it each result and each warning
// at its turn in the walk, then the count; a sink may gather output, which
// the engine has it write out at least every kFlushInterval. Any failure
// returned ends the run, as a results file that silently lacks lines is a wrong
// answer.
class ResultsSink {
  public:
    static constexpr std::chrono::milliseconds kFlushInterval{100};

    // The file output is written to, to be recognised when the walk meets it.
    struct OwnFile {
        std::optional<FileIdentity> identity;
        std::string path;  // as given to open it; the engine resolves it
    };

    ResultsSink() = default;
    ResultsSink(const ResultsSink&) = delete;
    ResultsSink& operator=(const ResultsSink&) = delete;
    virtual ~ResultsSink() = default;

    // A matching file, by its canonical path text.
    virtual std::error_code result(std::string_view path) = 0;
    // A path that could not be walked or read.
    virtual void warning(std::string_view subject, std::string_view reason) = 0;
    // After the last result of a run that completed: how many there were.
    virtual std::error_code finish(long long count) = 0;
    // False once the sink has what it wants: the run stops after this result.
    virtual bool wantsMore() const { return true; }

    // Writes out gathered output if it has waited kFlushInterval.
    virtual std::error_code flushIfDue() { return {}; }
    // Writes out everything gathered, now.
    virtual std::error_code flush() { return {}; }

    // The file written to, if output goes to one the walk may meet.
    virtual std::optional<OwnFile> ownFile() const { return std::nullopt; }
};

}  // namespace trawler
