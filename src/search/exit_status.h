#pragma once

namespace trawler {

// Every status the process ends with; the one table --help and the manual
// page show.
enum class ExitStatus : int {
    // The run completed; with -q, a match was found.
    completed = 0,
    // With -q: the whole tree was read and nothing matched.
    notFound = 1,
    // Started without arguments: the usage line.
    noArguments = 1,
    // A usage error, a failure that ended the run, or with -q: something
    // could not be read and nothing matched.
    failed = 2,
    // The reader of the results went away (a pipe into head): what a default
    // SIGPIPE gives, on every system.
    brokenPipe = 128 + 13,
};

// Stopped by signal n: 128 + n.
constexpr ExitStatus stoppedBy(int signal) { return static_cast<ExitStatus>(128 + signal); }

constexpr int code(ExitStatus status) { return static_cast<int>(status); }

}  // namespace trawler
