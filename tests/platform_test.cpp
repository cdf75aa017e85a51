#include "search/system/platform.h"

#include <gtest/gtest.h>

#include <system_error>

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

}  // namespace

}  // namespace trawler
