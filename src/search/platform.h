#pragma once

// The few operating-system calls that neither the standard library nor
// Boost.Filesystem offer: opening a file without blocking, asking what it is,
// reading it in chunks, and telling two directories apart by identity.

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

// Identifies a file system object independently of the name it is reached by.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the object the path names, following symbolic links.
std::error_code identify(const std::string& path, FileIdentity& identity);

// A file opened for reading; closed when destroyed.
class InputFile {
public:
    enum class Mode {
        // Any kind of file, read until its end (a pipe given as the pattern file works).
        Blocking,
        // Never waits on opening; only regular files may then be read.
        NonBlocking,
    };

    InputFile() = default;
    ~InputFile();
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::error_code open(const std::string& path, Mode mode);
    void close();
    bool isOpen() const { return handle_ >= 0; }

    // Whether the open file is a regular file, and its size if so.
    std::error_code regularFileSize(bool& regular, std::uint64_t& size) const;

    // Reads up to length bytes at the current position; 0 at end of file.
    // Interrupted reads are retried.
    std::error_code read(char* buffer, std::size_t length, std::size_t& got);
    // Reads up to length bytes at offset without moving the current position.
    std::error_code readAt(char* buffer, std::size_t length, std::uint64_t offset,
                           std::size_t& got) const;

private:
    int handle_ = -1;
};
