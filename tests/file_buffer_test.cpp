#include "search/file_buffer.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <thread>
#endif

#include <cstddef>
#include <string>
#include <system_error>

#include "test_support.h"

namespace trawler {

namespace {

constexpr std::size_t kLimit = 100000;  // more than the first read's 64 KiB

// A file of exactly the limit loads; one byte more does not, and leaves
// nothing behind.
TEST(FileBufferTest, LoadStopsAtTheLimit) {
    TempTree tree;
    for (std::size_t size : {std::size_t{0}, kLimit - 1, kLimit, kLimit + 1, 3 * kLimit}) {
        std::string contents(size, 'x');
        if (size > 0) contents.back() = 'y';
        const std::string path = tree.file("pattern", contents);
        FileBuffer buffer;
        const std::error_code error = buffer.load(path, kLimit);
        if (size <= kLimit) {
            EXPECT_FALSE(error) << size << ": " << error.message();
            EXPECT_EQ(buffer.view(), contents) << size;
        } else {
            EXPECT_EQ(error, std::errc::file_too_large) << size;
            EXPECT_EQ(buffer.size(), 0u) << size;
        }
    }
}

#ifndef _WIN32
// What has no size ahead: an endless device, and a pipe, of which no more than
// the limit and one byte is read (the writer then finds no reader).
TEST(FileBufferTest, LoadOfAStreamStopsAtTheLimit) {
    FileBuffer buffer;
    EXPECT_EQ(buffer.load("/dev/zero", kLimit), std::errc::file_too_large);
    EXPECT_EQ(buffer.size(), 0u);

    TempTree tree;
    const std::string fifo = tree.fifo("fifo");
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    for (std::size_t size : {kLimit, kLimit + 1, 4 * kLimit}) {
        std::size_t written = 0;
        std::thread writer([&] {
            const int fd = ::open(fifo.c_str(), O_WRONLY);
            const std::string bytes(size, 'z');
            while (written < size) {
                const ssize_t n = ::write(fd, bytes.data() + written, size - written);
                if (n <= 0) break;
                written += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
        const std::error_code error = buffer.load(fifo, kLimit);
        writer.join();
        if (size <= kLimit) {
            EXPECT_FALSE(error) << size;
            EXPECT_EQ(buffer.view(), std::string(size, 'z')) << size;
        } else {
            EXPECT_EQ(error, std::errc::file_too_large) << size;
        }
        // A pipe holds 64 KiB: what the reader left is at most that, and the rest unwritten.
        if (size > 2 * kLimit) {
            EXPECT_LT(written, size) << size;
        }
    }
    std::signal(SIGPIPE, previous);
}
#endif

}  // namespace

}  // namespace trawler
