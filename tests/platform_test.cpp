#include "search/system/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "test_support.h"

namespace trawler {

namespace {

// An open that would read the disk is told apart from one the caches answer,
// so that a search can gather the first kind and ask for them together.
TEST(PlatformTest, OpenIfCachedTellsAnOpenThatWouldWait) {
    if (const std::string why = whyNoColdCache(); !why.empty()) GTEST_SKIP() << why;
    TempTree tree;
    tree.file("d/f", "contents");
    dropCaches();
    DirectoryHandle dir;
    ASSERT_FALSE(dir.open(tree.path("d")));
    InputFile file;
    bool supported = true;
    const std::error_code cold =
        file.openInIfCached(dir, "f", InputFile::Mode::NonBlocking, supported);
    if (!supported)
        GTEST_SKIP() << "this system cannot tell (openat2 with RESOLVE_CACHED: Linux 5.12)";
    EXPECT_EQ(cold, std::errc::operation_would_block);
    EXPECT_FALSE(file.isOpen());

    ASSERT_FALSE(file.openIn(dir, "f", InputFile::Mode::NonBlocking));
    file.close();
    EXPECT_FALSE(file.openInIfCached(dir, "f", InputFile::Mode::NonBlocking, supported));
    EXPECT_TRUE(file.isOpen());
    // Other failures are given as a plain open gives them: here once the
    // caches know the name is missing.
    EXPECT_EQ(file.openIn(dir, "missing", InputFile::Mode::NonBlocking),
              std::errc::no_such_file_or_directory);
    EXPECT_EQ(file.openInIfCached(dir, "missing", InputFile::Mode::NonBlocking, supported),
              std::errc::no_such_file_or_directory);
    EXPECT_TRUE(supported);
}

// Another thread, in a descriptor table of its own, reads the file its holder
// opened even once the path names another; and once the holder's descriptor
// leads elsewhere, the reference is refused rather than followed.
TEST(PlatformTest, ReopenReachesTheHoldersFileOnly) {
    TempTree tree;
    InputFile held;
    ASSERT_FALSE(held.open(tree.file("f", "first"), InputFile::Mode::NonBlocking));
    OpenFileReference reference;
    ASSERT_FALSE(held.reference(reference));
    std::filesystem::rename(tree.path("f"), tree.path("f.1"));
    tree.file("f", "second");

    auto readOnAnotherThread = [&] {
        std::string text;
        std::error_code error;
        std::thread reader([&] {
            detachDescriptorTable();
            InputFile copy;
            error = copy.reopen(reference);
            if (error) return;
            char bytes[16];
            std::size_t got = 0;
            error = copy.readAt(bytes, sizeof bytes, 0, got);
            text.assign(bytes, got);
        });
        reader.join();
        return std::make_pair(error, text);
    };
    const auto [error, text] = readOnAnotherThread();
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(text, "first");

    // The holder's descriptor number, closed and taken by the other file.
    held.close();
    ASSERT_FALSE(held.open(tree.path("f"), InputFile::Mode::NonBlocking));
    const auto [stale, nothing] = readOnAnotherThread();
    EXPECT_TRUE(stale);
    EXPECT_EQ(nothing, "");
}

// A listing closed and opened again goes on where it left off: every entry
// once, wherever it stopped, also in the middle of what one read brought in
// (thousands of names fill several reads). A directory that is another by the
// time the listing goes on is refused.
TEST(PlatformTest, SuspendedListingGoesOnWhereItLeftOff) {
    TempTree tree;
    const int count = 3000;
    std::multiset<std::string> all;
    for (int f = 0; f < count; ++f) {
        const std::string name = "entry-with-a-longish-name-" + std::to_string(f);
        all.insert(name);
        tree.file("d/" + name);
    }
    for (const int stop : {0, 1, 700, 2999, 3000}) {
        DirectoryReader reader;
        ASSERT_FALSE(reader.open(tree.path("d")));
        std::multiset<std::string> seen;
        DirectoryReader::Entry entry;
        std::error_code error;
        while (static_cast<int>(seen.size()) < stop && reader.next(entry, error)) {
            seen.insert(entry.name);
        }
        reader.suspend();
        ASSERT_FALSE(reader.resume(tree.path("d"))) << stop;
        while (reader.next(entry, error)) seen.insert(entry.name);
        EXPECT_FALSE(error);
        EXPECT_TRUE(seen == all) << "stopped after " << stop << ": " << seen.size() << " entries";
    }
#ifndef _WIN32
    DirectoryReader reader;
    ASSERT_FALSE(reader.open(tree.path("d")));
    DirectoryReader::Entry entry;
    std::error_code error;
    ASSERT_TRUE(reader.next(entry, error));
    reader.suspend();
    std::filesystem::rename(tree.path("d"), tree.path("d.1"));
    tree.dir("d");
    EXPECT_EQ(reader.resume(tree.path("d")), std::error_code(ESTALE, std::generic_category()));
#endif
}

}  // namespace

}  // namespace trawler
