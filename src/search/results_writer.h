#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

// The results file: text lines written through a text-mode stream, so lines
// end as the platform's text files do. Every failure is returned, since a
// results file that silently lacks lines is a wrong answer.
class ResultsWriter {
public:
    // Creates the file, or truncates an existing one.
    std::error_code open(const std::string& path);
    // Writes the line and a line end, then flushes, so the file always holds
    // whole lines (also for its own scan when it lies in the searched tree).
    std::error_code writeLine(std::string_view line);
    std::error_code close();

private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, Closer> file_;
};
