// The index end to end: whatever changes after indexing, and whatever the
// index file holds, a search with --index writes what one without it writes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "search/index/index_file.h"
#include "search/index/search_index.h"
#include "search/system/platform.h"
#include "test_support.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string_view>
#endif

namespace trawler {

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kNeedle = "needle_4711";

// Files changed longer ago than the index's margin are the ones it records;
// waiting out the margin once makes the whole fixture trusted.
void waitOutMargin() { std::this_thread::sleep_for(std::chrono::milliseconds(2200)); }

struct Search {
    RunResult run;
    std::string results;
};

Search search(const TempTree& scratch, const std::string& root, const std::string& index,
              const std::vector<std::string>& patternArgs) {
    const std::string out = scratch.path(index.empty() ? "plain.txt" : "indexed.txt");
    std::vector<std::string> args = {"-p", root, "-o", out};
    args.insert(args.end(), patternArgs.begin(), patternArgs.end());
    if (!index.empty()) args.push_back("--index=" + index);
    Search s{runTrawler(args), {}};
    EXPECT_EQ(s.run.status, 0) << s.run.err;
    s.results = readFile(out);
    return s;
}

Search search(const TempTree& scratch, const std::string& root, const std::string& index,
              const std::string& pattern = kNeedle) {
    return search(scratch, root, index, std::vector<std::string>{"-s", pattern});
}

// Same contents length, mtime put back: only the change time tells.
void rewriteKeepingTimes(const std::string& path, const std::string& contents) {
    const auto mtime = stdfs::last_write_time(path);
    ASSERT_EQ(stdfs::file_size(path), contents.size());
    writeFile(path, contents);
    stdfs::last_write_time(path, mtime);
}

std::string padded(const std::string& text, std::size_t size) {
    std::string s = text;
    s.resize(size, '.');
    return s;
}

std::string notNeedle(std::size_t size) { return padded("nothing to see", size); }
std::string withNeedle(std::size_t size) { return padded(std::string("a ") + kNeedle, size); }

struct Change {
    const char* name;
    // Builds the case's files under dir before indexing, then changes them.
    std::function<void(TempTree&, const std::string& dir)> before;
    std::function<void(TempTree&, const std::string& dir)> after;
    // A path under the root the answer after the change must hold ("": none).
    const char* found;
};

#ifndef _WIN32
// Pages of files mapped shared and written, between a case's two steps.
struct Mapped {
    std::vector<char*> pages;
    static constexpr std::size_t kSize = 4096;
};
#endif

const std::vector<Change>& changes() {
#ifndef _WIN32
    const auto mapped = std::make_shared<Mapped>();
#endif
    static const std::vector<Change> table = {
        {"same size, mtime set back",
         [](TempTree& t, const std::string& d) { t.file(d + "/f", notNeedle(40)); },
         [](TempTree& t, const std::string& d) {
             rewriteKeepingTimes(t.path(d + "/f"), withNeedle(40));
         },
         "f"},
        {"large file, same size, mtime set back",
         [](TempTree& t, const std::string& d) { t.file(d + "/f", notNeedle(300000)); },
         [](TempTree& t, const std::string& d) {
             rewriteKeepingTimes(t.path(d + "/f"), std::string(299000, 'z') + withNeedle(1000));
         },
         "f"},
        {"appended", [](TempTree& t, const std::string& d) { t.file(d + "/f", notNeedle(100)); },
         [](TempTree& t, const std::string& d) {
             writeFile(t.path(d + "/f"), notNeedle(100) + kNeedle);
         },
         "f"},
        {"truncated", [](TempTree& t, const std::string& d) { t.file(d + "/f", withNeedle(100)); },
         [](TempTree& t, const std::string& d) { stdfs::resize_file(t.path(d + "/f"), 3); }, ""},
        {"replaced by rename",
         [](TempTree& t, const std::string& d) { t.file(d + "/f", notNeedle(50)); },
         [](TempTree& t, const std::string& d) {
             t.file(d + "-new", withNeedle(50));
             stdfs::rename(t.path(d + "-new"), t.path(d + "/f"));
         },
         "f"},
        {"new file", [](TempTree& t, const std::string& d) { t.file(d + "/old", notNeedle(20)); },
         [](TempTree& t, const std::string& d) { t.file(d + "/new", withNeedle(20)); }, "new"},
        {"deleted file",
         [](TempTree& t, const std::string& d) { t.file(d + "/f", withNeedle(20)); },
         [](TempTree& t, const std::string& d) { stdfs::remove(t.path(d + "/f")); }, ""},
        {"directory renamed",
         [](TempTree& t, const std::string& d) { t.file(d + "/sub/f", withNeedle(20)); },
         [](TempTree& t, const std::string& d) {
             stdfs::rename(t.path(d + "/sub"), t.path(d + "/moved"));
         },
         "moved/f"},
        {"hard link added",
         [](TempTree& t, const std::string& d) { t.file(d + "/f", withNeedle(20)); },
         [](TempTree& t, const std::string& d) {
             stdfs::create_hard_link(t.path(d + "/f"), t.path(d + "/g"));
         },
         "g"},
        // To a file outside the root, whose canonical path is the result.
        {"link retargeted",
         [](TempTree& t, const std::string& d) {
             t.file(d + "/plain", notNeedle(30));
             t.file("outside/" + stdfs::path(d).filename().string(), withNeedle(30));
             t.link("plain", d + "/link");
         },
         [](TempTree& t, const std::string& d) {
             stdfs::remove(t.path(d + "/link"));
             t.link("../../outside/" + stdfs::path(d).filename().string(), d + "/link");
         },
         "../../outside/c9"},
#ifndef _WIN32
        // The first write into a clean page of a shared mapping sets the
        // file's times; later ones into the page, dirty still, set none, and
        // msync and munmap set none either. Eight files, so that a page the
        // system happens to write back meanwhile cannot hide the fault.
        {"written through a shared mapping into a dirty page",
         [mapped](TempTree& t, const std::string& d) {
             for (int m = 0; m < 8; ++m) {
                 const std::string path = t.file(d + "/m" + std::to_string(m), notNeedle(4096));
                 const int fd = ::open(path.c_str(), O_RDWR);
                 ASSERT_GE(fd, 0);
                 void* page =
                     ::mmap(nullptr, Mapped::kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                 ::close(fd);
                 ASSERT_NE(page, MAP_FAILED);
                 static_cast<char*>(page)[0] = 'N';
                 mapped->pages.push_back(static_cast<char*>(page));
             }
         },
         [mapped](TempTree&, const std::string&) {
             for (char* page : mapped->pages) {
                 const std::string_view needle(kNeedle);
                 std::copy(needle.begin(), needle.end(), page + 100);
                 ::msync(page, Mapped::kSize, MS_SYNC);
                 ::munmap(page, Mapped::kSize);
             }
             mapped->pages.clear();
         },
         "m7"},
#endif
    };
    return table;
}

bool holds(const std::string& results, const std::string& path) {
    return results.find(path + kLineEnd) != std::string::npos;
}

class IndexTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!stampsSupported()) GTEST_SKIP() << "no index on this system";
    }
    TempTree tree;
    TempTree scratch;
    std::string root() const { return tree.path("t"); }
    std::string index() const { return scratch.path("the.index"); }
};

// Each entry of an index large enough to be verified and asked of on
// several threads answers from its own summary, however the index is taken:
// entries of every size, in runs that do and do not prove the pattern
// absent, across every boundary between the threads' shares.
TEST(SearchIndexTest, EachEntryOfALargeIndexAnswersFromItsOwnSummary) {
    const std::string root = "/a/root";
    const std::size_t count = 50000;
    auto stampOfEntry = [](std::size_t i) {
        FileStamp stamp;
        stamp.identity = {3, 1000 + i};
        stamp.size = i;
        stamp.modifiedNs = 1000;
        stamp.changedNs = 2000;
        stamp.regular = true;
        return stamp;
    };
    auto sizeOf = [](std::size_t i) { return i % 11 == 0 ? 10U : 6U; };  // bits, as a power of two
    // Absent where the summary is all clear: in runs of varying lengths.
    auto absent = [](std::size_t i) { return (i / 7 + i / 61) % 2 == 0; };
    std::string bytes;
    IndexWriter writer(bytes, IndexHeader{root, 0}, count);
    for (std::size_t i = 0; i < count; ++i) writer.entry(stampOfEntry(i), sizeOf(i));
    for (std::size_t i = 0; i < count; ++i)
        writer.summary(std::string(std::size_t{1} << (sizeOf(i) - 3), absent(i) ? '\0' : '\xff'));
    ASSERT_FALSE(writer.finish());
    // Read from a file, the entries are tested as the load's threads verify
    // it; adopted, or the patterns given after the load, at begin.
    TempTree scratch;
    const std::string file = scratch.file("large.idx", bytes);
    enum class Way { adopted, patternsFirst, patternsAfter };
    for (const Way way : {Way::adopted, Way::patternsFirst, Way::patternsAfter}) {
        for (const bool buildOnly : {false, true}) {
            SearchIndex index(file);
            const PatternSet patterns{{"needle"}};
            if (way == Way::adopted) {
                ASSERT_EQ(index.adopt(bytes, root), "");
                index.begin(patterns, buildOnly);
            } else if (way == Way::patternsFirst) {
                index.begin(patterns, buildOnly);
                ASSERT_EQ(index.load(root), "");
            } else {
                ASSERT_EQ(index.load(root), "");
                index.begin(patterns, buildOnly);
            }
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < count; ++i) {
                const SearchIndex::Verdict expected = buildOnly || absent(i)
                                                          ? SearchIndex::Verdict::Skip
                                                          : SearchIndex::Verdict::Known;
                if (index.check(stampOfEntry(i)) != expected && ++wrong < 5)
                    ADD_FAILURE() << "entry " << i << " way " << static_cast<int>(way)
                                  << (buildOnly ? " building" : "");
            }
            EXPECT_EQ(wrong, 0U);
        }
    }
    // Damaged, with the patterns given first: refused, and nothing skipped.
    std::string damaged = bytes;
    damaged[bytes.size() / 2] = static_cast<char>(damaged[bytes.size() / 2] ^ 1);
    writeFile(file, damaged);
    SearchIndex index(file);
    index.begin(PatternSet{{"needle"}}, false);
    EXPECT_NE(index.load(root).find("checksum"), std::string::npos);
    EXPECT_FALSE(index.canSkip());
    EXPECT_EQ(index.check(stampOfEntry(0)), SearchIndex::Verdict::Unknown);
}

// Each file answers from the entry the table of the index and its journal
// gives it, however the index is taken: of a file the index lists twice, the
// first; of a file the journal lists again, the journal's; and a journal of
// many more entries than the index still finds each of its own.
TEST(SearchIndexTest, EachFileAnswersFromTheEntryItsListingsGiveIt) {
    const std::string root = "/a/root";
    auto stamp = [](std::uint64_t inode, std::uint64_t size) {
        FileStamp s;
        s.identity = {3, inode};
        s.size = size;
        s.modifiedNs = 1000;
        s.changedNs = 2000;
        s.regular = true;
        return s;
    };
    const std::string clear(8, '\0');    // proves any pattern absent
    const std::string full(8, '\xff');   // proves nothing
    const std::string wide(2048, '\0');  // the same, 2^14 bits
    struct Listed {
        FileStamp stamp;
        const std::string* summary;
    };
    auto bitsOf = [](const std::string& summary) { return summary.size() == 8 ? 6U : 14U; };
    auto indexOf = [&](const std::vector<Listed>& entries) {
        std::string bytes;
        IndexWriter writer(bytes, IndexHeader{root, 0}, entries.size());
        for (const Listed& e : entries) writer.entry(e.stamp, bitsOf(*e.summary));
        for (const Listed& e : entries) writer.summary(*e.summary);
        EXPECT_FALSE(writer.finish());
        return bytes;
    };
    // Twice: inode 7 first absent-proving at size 1, then at size 2 proving
    // nothing; and two others of large summaries, so that the journal may
    // hold many more entries than the index (not more bytes).
    const std::string base = indexOf({{stamp(7, 1), &clear},
                                      {stamp(8, 1), &clear},
                                      {stamp(7, 2), &full},
                                      {stamp(1000, 1), &wide},
                                      {stamp(1001, 1), &wide}});
    // The journal: 8 anew (size 5, proving nothing), and 40 more files.
    std::vector<Listed> journaled{{stamp(8, 5), &full}};
    for (std::uint64_t i = 0; i < 40; ++i) journaled.push_back({stamp(100 + i, 1), &clear});
    const std::string record = indexOf(journaled);
    auto u64 = [](std::uint64_t value) {
        std::string out;
        for (unsigned i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
        return out;
    };
    TempTree scratch;
    const std::string file = scratch.file("listed.idx", base);
    using V = SearchIndex::Verdict;
    struct Case {
        const char* name;
        FileStamp stamp;
        V adopted;  // the index alone
        V loaded;   // with its journal
    };
    const std::vector<Case> cases = {
        {"listed twice: the first", stamp(7, 1), V::Skip, V::Skip},
        {"listed twice: the second", stamp(7, 2), V::Unknown, V::Unknown},
        {"in the index as it was", stamp(8, 1), V::Skip, V::Unknown},
        {"in the journal as it is", stamp(8, 5), V::Unknown, V::Known},
        {"only in the journal, first", stamp(100, 1), V::Unknown, V::Skip},
        {"only in the journal, last", stamp(139, 1), V::Unknown, V::Skip},
        {"in neither", stamp(9, 1), V::Unknown, V::Unknown},
        {"one of the others", stamp(1001, 1), V::Skip, V::Skip},
    };
    const PatternSet patterns{{"needle"}};
    {
        SearchIndex index(file);
        ASSERT_EQ(index.adopt(base, root), "");
        index.begin(patterns, false);
        for (const Case& c : cases) EXPECT_EQ(index.check(c.stamp), c.adopted) << c.name;
    }
    for (const bool withJournal : {false, true}) {
        if (withJournal) {
            const std::string journal = SearchIndex::journalPathOf(file);
            writeFile(journal, "TRAWLJNL" + u64(1) + u64(base.size()) +
                                   base.substr(base.size() - 8) + u64(record.size()) + record);
            stdfs::permissions(journal, stdfs::perms::owner_read | stdfs::perms::owner_write);
        }
        SearchIndex index(file);
        index.begin(patterns, false);
        ASSERT_EQ(index.load(root), "");
        for (const Case& c : cases)
            EXPECT_EQ(index.check(c.stamp), withJournal ? c.loaded : c.adopted)
                << c.name << (withJournal ? ", with the journal" : "");
    }
}

TEST_F(IndexTest, EveryChangeAfterIndexingGivesTheAnswerWithoutIndex) {
    std::vector<bool> made(changes().size(), true);
    for (std::size_t i = 0; i < changes().size(); ++i) {
        try {
            changes()[i].before(tree, "t/c" + std::to_string(i));
        } catch (const std::runtime_error&) {
#ifndef _WIN32
            throw;
#endif
            // Wine makes no links: tests/windows/e2e.sh makes them on the Unix side.
            made[i] = false;
        }
    }
    for (int f = 0; f < 50; ++f) tree.file("t/bulk/f" + std::to_string(f), notNeedle(200));
    waitOutMargin();
    // Built by a search, then by a search that is a refresh of it.
    search(scratch, root(), index());
    search(scratch, root(), index());
    // Written just before indexing again: within the margin, never trusted.
    tree.file("t/racy/f", notNeedle(60));
    ASSERT_EQ(runTrawler({"-p", root(), "--index=" + index(), "--build-index"}).status, 0);
    rewriteKeepingTimes(tree.path("t/racy/f"), withNeedle(60));
    for (std::size_t i = 0; i < changes().size(); ++i) {
        if (made[i]) changes()[i].after(tree, "t/c" + std::to_string(i));
    }

    const Search plain = search(scratch, root(), "");
    const Search indexed = search(scratch, root(), index());
    EXPECT_EQ(indexed.results, plain.results);
    EXPECT_EQ(indexed.run.err, "");
    EXPECT_TRUE(holds(plain.results, tree.path("t/racy/f")));
    for (std::size_t i = 0; i < changes().size(); ++i) {
        const Change& change = changes()[i];
        if (*change.found == '\0' || !made[i]) continue;
        const std::string path = tree.path("t/c" + std::to_string(i) + "/" + change.found);
        EXPECT_TRUE(holds(plain.results, stdfs::weakly_canonical(path).string())) << change.name;
    }
    // And again, from the index the last search refreshed.
    EXPECT_EQ(search(scratch, root(), index()).results, plain.results);
}

// The index proves absence only for what it summarised: short patterns, a
// pattern in a file that matched, and every file it skipped must agree.
TEST_F(IndexTest, SkipsOnlyWhatCannotMatchForEveryPattern) {
    tree.file("t/a", std::string(200000, 'a') + "xyz" + std::string(100, 'b'));
    tree.file("t/b", std::string("xy") + kNeedle);
    tree.file("t/c", "ab");
    tree.file("t/d", "");
    waitOutMargin();
    search(scratch, root(), index());
    for (const std::string pattern : {"xyz", "xy", "x", "ab", "abc", kNeedle, "needle_47", "zzz",
                                      "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}) {
        EXPECT_EQ(search(scratch, root(), index(), pattern).results,
                  search(scratch, root(), "", pattern).results)
            << pattern;
    }
    // Several patterns: absent only where each is; either case: never by the
    // summary, which knows bytes, not letters.
    const std::vector<std::vector<std::string>> sets = {
        {"-e", "zzz", "-e", "xyz"},
        {"-e", "zzz", "-e", "qqq"},
        {"-e", "zzz", "-e", "xy"},
        {"-s", "XYZ", "--ignore-case"},
        {"-s", "NEEDLE_4711", "--ignore-case"},
        {"--hex=78797a"},
        {"-e", "qqq", "-s", kNeedle},
    };
    for (const std::vector<std::string>& set : sets) {
        const Search plain = search(scratch, root(), "", set);
        EXPECT_EQ(search(scratch, root(), index(), set).results, plain.results) << set[1];
        EXPECT_NE(plain.results.find("Found: "), std::string::npos);
    }
    EXPECT_NE(search(scratch, root(), "", {"-s", "XYZ", "--ignore-case"}).results,
              "Found: 0" + std::string(kLineEnd));
}

TEST_F(IndexTest, UnusableIndexIsOneWarningAndAFullSearch) {
    tree.file("t/m", withNeedle(30));
    tree.file("t/n", notNeedle(30));
    tree.file("u/x", notNeedle(30));
    waitOutMargin();
    const Search plain = search(scratch, root(), "");
    struct Damage {
        const char* name;
        std::function<void(const std::string& index)> apply;
        const char* warning;
    };
    const std::vector<Damage> damages = {
        {"zero length", [](const std::string& p) { writeFile(p, ""); }, "not an index"},
        {"truncated", [](const std::string& p) { stdfs::resize_file(p, stdfs::file_size(p) - 9); },
         "damaged"},
        {"bit flipped",
         [](const std::string& p) {
             std::string bytes = readFile(p);
             bytes[bytes.size() - 20] ^= 0x10;
             writeFile(p, bytes);
         },
         "checksum"},
        {"unknown version",
         [](const std::string& p) {
             std::string bytes = readFile(p);
             bytes[8] = 9;
             writeFile(p, bytes);
         },
         "version"},
        {"an earlier version",
         [](const std::string& p) {
             std::string bytes = readFile(p);
             bytes[8] = 2;
             writeFile(p, bytes);
         },
         "index of an earlier version, 2; every file is read, and it is replaced"},
    };
    for (const Damage& damage : damages) {
        stdfs::remove(index());
        search(scratch, root(), index());  // a good index, now damaged
        damage.apply(index());
        const Search got = search(scratch, root(), index());
        EXPECT_EQ(got.results, plain.results) << damage.name;
        EXPECT_NE(got.run.err.find(damage.warning), std::string::npos)
            << damage.name << ": " << got.run.err;
        EXPECT_EQ(got.run.err.find('\n'), got.run.err.size() - 1) << damage.name;
        // The run wrote a good one in its place.
        EXPECT_EQ(search(scratch, root(), index()).run.err, "") << damage.name;
    }
    // A file of other content is no damaged index: it is left as it is, and
    // nothing is searched.
    writeFile(index(), "#include <stdio.h>\n");
    const RunResult foreign =
        runTrawler({"-p", root(), "-s", kNeedle, "-o", scratch.path("f.txt"), "--index", index()});
    EXPECT_EQ(foreign.status, 2);
    EXPECT_NE(foreign.err.find("not a trawler index"), std::string::npos) << foreign.err;
    EXPECT_FALSE(stdfs::exists(scratch.path("f.txt")));
    EXPECT_EQ(readFile(index()), "#include <stdio.h>\n");
    stdfs::remove(index());
    // An index of another root: warned, searched whole, then replaced.
    search(scratch, tree.path("u"), index());
    const Search other = search(scratch, root(), index());
    EXPECT_EQ(other.results, plain.results);
    EXPECT_NE(other.run.err.find("another root"), std::string::npos) << other.run.err;
}

TEST_F(IndexTest, TwoRunsWritingOneIndexAtOnceLeaveAWholeOne) {
    for (int f = 0; f < 2000; ++f)
        tree.file("t/d" + std::to_string(f % 20) + "/f" + std::to_string(f),
                  f % 97 ? notNeedle(500) : withNeedle(500));
    waitOutMargin();
    const Search plain = search(scratch, root(), "");
    for (int round = 0; round < 3; ++round) {
        TrawlerProcess a(
            {"-p", root(), "-s", kNeedle, "-o", scratch.path("a"), "--index=" + index()});
        TrawlerProcess b({"-p", root(), "--index=" + index(), "--build-index"});
        EXPECT_EQ(a.wait().status, 0);
        EXPECT_EQ(b.wait().status, 0);
        EXPECT_EQ(readFile(scratch.path("a")), plain.results);
        const Search after = search(scratch, root(), index());
        EXPECT_EQ(after.results, plain.results);
        EXPECT_EQ(after.run.err, "");
    }
    for (const auto& entry : stdfs::directory_iterator(scratch.root()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

#ifndef _WIN32
// The stamp a search would look the file up by.
FileStamp stampOf(const std::string& path) {
    InputFile file;
    FileStamp stamp;
    EXPECT_FALSE(file.open(path, InputFile::Mode::NonBlocking));
    EXPECT_FALSE(file.lookupStamp(stamp));
    return stamp;
}

// Few changes go to the journal beside the index, a record per run; at every
// step, whatever befell the journal, the answer is the one without the index.
TEST_F(IndexTest, JournalOfFewChangesGivesTheAnswerWithoutIndexAtEveryStep) {
    for (int f = 0; f < 300; ++f) tree.file("t/bulk/f" + std::to_string(f), notNeedle(200));
    tree.file("t/a", notNeedle(100));
    tree.file("t/b", notNeedle(100));
    waitOutMargin();
    const std::string journal = index() + ".journal";
    auto same = [&](const char* step) {
        const Search plain = search(scratch, root(), "");
        const Search indexed = search(scratch, root(), index());
        EXPECT_EQ(indexed.results, plain.results) << step;
        EXPECT_EQ(indexed.run.err, "") << step;
    };
    same("built");
    ASSERT_FALSE(stdfs::exists(journal));
    const std::string base = readFile(index());

    // One file changed: its entry is appended, the index left as it was.
    writeFile(tree.path("t/a"), withNeedle(90));
    waitOutMargin();
    same("a changed");
    EXPECT_EQ(readFile(index()), base);
    ASSERT_TRUE(stdfs::exists(journal));
    EXPECT_EQ(stdfs::status(journal).permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);
    const auto oneRecord = stdfs::file_size(journal);

    // The same file changed again, and another: a second record, the later
    // word on a.
    writeFile(tree.path("t/a"), notNeedle(80));
    writeFile(tree.path("t/b"), withNeedle(70));
    waitOutMargin();
    same("a changed twice, b once");
    EXPECT_EQ(readFile(index()), base);
    EXPECT_GT(stdfs::file_size(journal), oneRecord);
    {
        SearchIndex loaded(index());
        ASSERT_EQ(loaded.load(stdfs::canonical(root()).string()), "");
        loaded.begin(PatternSet{{kNeedle}}, false);
        EXPECT_EQ(loaded.check(stampOf(tree.path("t/a"))), SearchIndex::Verdict::Skip);
        EXPECT_EQ(loaded.check(stampOf(tree.path("t/b"))), SearchIndex::Verdict::Known);
    }

    // Torn within its last record (b's): that record is dropped, b read
    // again, and the journal rewritten whole.
    stdfs::resize_file(journal, stdfs::file_size(journal) - 5);
    same("torn");
    same("after the torn journal");

    // A record damaged within: its checksum drops it.
    writeFile(tree.path("t/b"), notNeedle(60));
    waitOutMargin();
    same("b changed");
    std::string bytes = readFile(journal);
    bytes[bytes.size() - 30] ^= 0x20;
    writeFile(journal, bytes);
    same("damaged");

    // Many changes: the journal would outgrow its share, so the index is
    // written whole and the journal goes.
    for (int f = 0; f < 100; ++f)
        writeFile(tree.path("t/bulk/f" + std::to_string(f)), withNeedle(150));
    waitOutMargin();
    same("a third changed");
    EXPECT_FALSE(stdfs::exists(journal));
    EXPECT_NE(readFile(index()), base);
    same("compacted");
}

// Two runs after the same few changes both append to the journal, in turns:
// each round leaves a journal every later run reads whole.
TEST_F(IndexTest, TwoRunsAppendingToOneJournalAtOnceLeaveAWholeOne) {
    for (int f = 0; f < 2000; ++f)
        tree.file("t/d" + std::to_string(f % 20) + "/f" + std::to_string(f), notNeedle(500));
    waitOutMargin();
    search(scratch, root(), index());
    const std::string base = readFile(index());
    for (int round = 0; round < 3; ++round) {
        for (int f = round; f < 2000; f += 400)
            writeFile(tree.path("t/d" + std::to_string(f % 20) + "/f" + std::to_string(f)),
                      withNeedle(400 + round));
        waitOutMargin();
        const Search plain = search(scratch, root(), "");
        TrawlerProcess a(
            {"-p", root(), "-s", kNeedle, "-o", scratch.path("a"), "--index=" + index()});
        TrawlerProcess b({"-p", root(), "--index=" + index(), "--build-index"});
        EXPECT_EQ(a.wait().status, 0);
        EXPECT_EQ(b.wait().status, 0);
        EXPECT_EQ(readFile(scratch.path("a")), plain.results) << round;
        EXPECT_EQ(readFile(index()), base) << round;  // few changes: only the journal grew
        const Search after = search(scratch, root(), index());
        EXPECT_EQ(after.results, plain.results) << round;
        EXPECT_EQ(after.run.err, "") << round;
    }
    for (const auto& entry : stdfs::directory_iterator(scratch.root()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

// A journal is taken only beside the index it names: one that names another
// index (left by a writer of it, or put there) is not, even when its record
// is whole and its entries' stamps are those of the files now.
TEST_F(IndexTest, JournalOfAnotherIndexOrDamagedIsNotTaken) {
    for (int f = 0; f < 300; ++f) tree.file("t/bulk/f" + std::to_string(f), notNeedle(200));
    tree.file("t/a", withNeedle(100));
    waitOutMargin();
    const Search plain = search(scratch, root(), "");
    search(scratch, root(), index());
    const std::string base = readFile(index());
    // A record that says a holds no trigram at all, a's stamp as it is now.
    std::string record;
    {
        IndexWriter writer(record, IndexHeader{stdfs::canonical(root()).string(), 0}, 1);
        writer.entry(stampOf(tree.path("t/a")), 6);
        writer.summary(std::string(8, '\0'));
        ASSERT_FALSE(writer.finish());
    }
    auto u64 = [](std::uint64_t value) {
        std::string out;
        for (unsigned i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
        return out;
    };
    auto journalFor = [&](std::uint64_t size, std::string_view lastEight) {
        return "TRAWLJNL" + u64(1) + u64(size) + std::string(lastEight) + u64(record.size()) +
               record;
    };
    const std::string journal = index() + ".journal";
    const std::string_view sum = std::string_view(base).substr(base.size() - 8);
    auto searched = [&] {
        Search got = search(scratch, root(), index());
        writeFile(index(), base);  // as before the run
        return got;
    };
    // The control: naming this index, it is taken, and a is left out.
    writeFile(journal, journalFor(base.size(), sum));
    stdfs::permissions(journal, stdfs::perms::owner_read | stdfs::perms::owner_write);
    EXPECT_FALSE(holds(searched().results, tree.path("t/a")));
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"another index's size", journalFor(base.size() + 1, sum)},
        {"another index's checksum", journalFor(base.size(), u64(0x5eed))},
        {"record damaged",
         [&] {
             std::string j = journalFor(base.size(), sum);
             j[j.size() - 12] ^= 1;
             return j;
         }()},
        {"record cut short", journalFor(base.size(), sum).substr(0, 40 + record.size() - 1)},
        {"not a journal", "TRAWLIDX" + std::string(100, '\0')},
    };
    for (const auto& [name, bytes] : cases) {
        writeFile(journal, bytes);
        stdfs::permissions(journal, stdfs::perms::owner_read | stdfs::perms::owner_write);
        const Search got = searched();
        EXPECT_EQ(got.results, plain.results) << name;
        EXPECT_EQ(got.run.err, "") << name;
    }
}
#endif

// Where the tree's file system keeps nothing the index may trust (Wine's
// drives, tmpfs), the index holds no entries, and there is nothing to keep.
constexpr const char* kNothingRecorded = "no file of this file system is recorded";

// A pattern in every file reads no file, so such a run neither uses the
// index nor rewrites it: an index written by it would have lost every entry.
TEST_F(IndexTest, RunThatReadsNoFileLeavesTheIndexAsItIs) {
    for (int f = 0; f < 20; ++f) tree.file("t/f" + std::to_string(f), notNeedle(300));
    tree.file("t/m", withNeedle(300));
    waitOutMargin();
    search(scratch, root(), index());
    const std::string built = readFile(index());
    if (built.size() < 1000) GTEST_SKIP() << kNothingRecorded;
    const std::vector<std::vector<std::string>> everyFile = {
        {"-s", ""}, {"-e", "", "-e", kNeedle}, {"-f", scratch.file("empty-line", "\n")}};
    for (const std::vector<std::string>& args : everyFile) {
        const Search indexed = search(scratch, root(), index(), args);
        EXPECT_EQ(indexed.results, search(scratch, root(), "", args).results) << args.back();
        EXPECT_TRUE(holds(indexed.results, stdfs::weakly_canonical(tree.path("t/f0")).string()))
            << args.back();
        EXPECT_EQ(readFile(index()), built) << args.back();
    }
}

// A walk that leaves part of the tree out does not drop what it left out:
// the next search of the whole tree still skips those files, so neither
// search writes the index again.
TEST_F(IndexTest, WalkRulesLeaveTheEntriesOfWhatTheyLeaveOut) {
    for (int f = 0; f < 20; ++f) {
        tree.file("t/a/f" + std::to_string(f), notNeedle(300));
        tree.file("t/b/deeper/f" + std::to_string(f), notNeedle(300));
    }
    tree.file("t/m", withNeedle(300));
    waitOutMargin();
    search(scratch, root(), index());
    const std::string built = readFile(index());
    if (built.size() < 1000) GTEST_SKIP() << kNothingRecorded;
    const std::vector<std::vector<std::string>> rules = {
        {"--exclude-dir=a"}, {"--include=m"}, {"--max-depth=2"}, {"--exclude=f1*"}};
    for (const std::vector<std::string>& rule : rules) {
        std::vector<std::string> args = rule;
        args.insert(args.end(), {"-s", kNeedle});
        EXPECT_EQ(search(scratch, root(), index(), args).results,
                  search(scratch, root(), "", args).results)
            << rule[0];
        EXPECT_EQ(search(scratch, root(), index()).results, search(scratch, root(), "").results);
        EXPECT_EQ(readFile(index()), built) << rule[0];
        EXPECT_FALSE(stdfs::exists(SearchIndex::journalPathOf(index()))) << rule[0];
    }
}

TEST_F(IndexTest, IndexInsideTheTreeIsAFileLikeAnyOther) {
    tree.file("t/f", withNeedle(30));
    waitOutMargin();
    const std::string inside = tree.path("t/idx");
    // The index of a search for the needle holds the needle's... nothing:
    // but a search for its magic finds it, as without the index.
    for (int i = 0; i < 3; ++i) search(scratch, root(), inside);
    EXPECT_EQ(search(scratch, root(), inside, "TRAWLIDX").results,
              search(scratch, root(), "", "TRAWLIDX").results);
    EXPECT_TRUE(holds(search(scratch, root(), "", "TRAWLIDX").results, inside));
}

#ifdef _WIN32
// A file held open with no sharing cannot be read, though its attributes can
// be asked. The index would prove it free of the pattern; still the run says
// it cannot read it, as one without the index does: what a run cannot read,
// the index tells it nothing about.
TEST_F(IndexTest, FileThatCannotBeOpenedIsWarnedAboutAsWithoutIndex) {
    tree.file("t/held", notNeedle(100));
    tree.file("t/other", withNeedle(100));
    waitOutMargin();
    search(scratch, root(), index());
    const HANDLE held = ::CreateFileW(stdfs::path(tree.path("t/held")).wstring().c_str(),
                                      GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const Search indexed = search(scratch, root(), index());
    const Search plain = search(scratch, root(), "");
    ::CloseHandle(held);
    EXPECT_NE(plain.run.err.find("held"), std::string::npos) << plain.run.err;
    EXPECT_EQ(indexed.run.err, plain.run.err);
    EXPECT_EQ(indexed.results, plain.results);
    EXPECT_TRUE(holds(plain.results, tree.path("t/other")));
}
#else
RunResult searchAsNobody(const std::string& root, const std::string& results,
                         const std::string& index) {
    std::vector<std::string> args = {"-p", root, "-s", kNeedle, "-o", results};
    if (!index.empty()) args.push_back("--index=" + index);
    return runTrawler(args, {.unprivileged = true});
}

// A tree built by root, with a file only root may read that the index built
// by root proves free of the needle. The index file is root's alone; as
// another user's, it is not used, and it is left as it is; and where it is
// the searching user's own (given to nobody here), a file that user cannot
// read is said so just as without the index: opened, not skipped, so that
// whether a guess is in it shows nowhere.
TEST_F(IndexTest, IndexIsItsOwnersAloneAndTellsNothingOfUnreadableFiles) {
    if (const std::string why = whyNoPrivilegeDrop(); !why.empty()) GTEST_SKIP() << why;
    tree.file("t/open", withNeedle(50));
    tree.file("t/secret", notNeedle(50));
    tree.file("t/secret-too", withNeedle(50));
    tree.chmod("t/secret", 0600);
    tree.chmod("t/secret-too", 0600);
    tree.chmod("", 0755);
    scratch.chmod("", 0777);
    waitOutMargin();
    ASSERT_EQ(runTrawler({"-p", root(), "--index=" + index(), "--build-index"}).status, 0);
    struct stat st;
    ASSERT_EQ(::stat(index().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const RunResult plain = searchAsNobody(root(), scratch.path("plain"), "");
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, "trawler: " + tree.path("t/secret") + ": Permission denied\n" +
                             "trawler: " + tree.path("t/secret-too") + ": Permission denied\n");
    const std::string built = readFile(index());

    const RunResult others = searchAsNobody(root(), scratch.path("others"), index());
    EXPECT_EQ(others.status, 0);
    EXPECT_EQ(others.err, "trawler: " + index() +
                              ": owned by another user, so neither used nor replaced;"
                              " every file is read\n" +
                              plain.err);
    EXPECT_EQ(readFile(scratch.path("others")), readFile(scratch.path("plain")));
    EXPECT_TRUE(readFile(index()) == built);

    // NOLINTNEXTLINE(concurrency-mt-unsafe): on the test's thread, which starts no other
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown(index().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    for (int round = 0; round < 2; ++round) {  // with root's index, then with the one it wrote
        const RunResult own = searchAsNobody(root(), scratch.path("own"), index());
        EXPECT_EQ(own.status, 0);
        EXPECT_EQ(own.err, plain.err) << round;
        EXPECT_EQ(readFile(scratch.path("own")), readFile(scratch.path("plain"))) << round;
    }
}

// Root may read every file only while it holds the capability to: with it
// dropped, root's index skips unopened only what its owner bits let root
// read, and every other file is opened, so one root may not read is warned
// about as without the index. The tree is root's; "theirs" is nobody's.
TEST_F(IndexTest, RootWithoutTheReadCapabilityIsToldNothingOfFilesItCannotRead) {
    if (const std::string why = whyNoPrivilegeDrop(); !why.empty()) GTEST_SKIP() << why;
    const struct {
        const char* name;
        std::string contents;
        mode_t mode;
        bool nobodys;
        bool denied;  // to root without the capability
    } cases[] = {
        {"t/found", withNeedle(40), 0644, false, false},
        {"t/own-private", notNeedle(40), 0600, false, false},
        {"t/own-unreadable", notNeedle(40), 0000, false, true},
        {"t/own-unreadable-needle", withNeedle(40), 0200, false, true},
        {"t/theirs-private", notNeedle(40), 0600, true, true},
        {"t/theirs-open", notNeedle(40), 0644, true, false},
    };
    // NOLINTNEXTLINE(concurrency-mt-unsafe): on the test's thread, which starts no other
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    for (const auto& c : cases) {
        tree.file(c.name, c.contents);
        tree.chmod(c.name, c.mode);
        if (c.nobodys) {
            ASSERT_EQ(::chown(tree.path(c.name).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
    }
    waitOutMargin();
    ASSERT_EQ(runTrawler({"-p", root(), "--index=" + index(), "--build-index"}).status, 0);
    const std::vector<std::string> dropped = {
        "setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search", "--"};
    const auto searchDropped = [&](const std::string& results, const std::string& withIndex) {
        std::vector<std::string> args = {"-p", root(), "-s", kNeedle, "-o", results};
        if (!withIndex.empty()) args.push_back("--index=" + withIndex);
        return runTrawler(args, {.prefix = dropped});
    };
    const RunResult plain = searchDropped(scratch.path("plain"), "");
    EXPECT_EQ(plain.status, 0);
    for (const auto& c : cases) {
        EXPECT_EQ(plain.err.find(tree.path(c.name) + ": Permission denied") != std::string::npos,
                  c.denied)
            << c.name << "\n"
            << plain.err;
    }
    for (int round = 0; round < 2; ++round) {  // with the index built, then as the run left it
        const RunResult indexed = searchDropped(scratch.path("indexed"), index());
        EXPECT_EQ(indexed.status, 0);
        EXPECT_EQ(indexed.err, plain.err) << round;
        EXPECT_EQ(readFile(scratch.path("indexed")), readFile(scratch.path("plain"))) << round;
    }
}

// What writers of the index that were killed left beside it goes at the next
// run that opens it: its own temporaries only, this user's, made before the
// run, and not held by a writer still at work.
TEST_F(IndexTest, AbandonedTemporariesOfTheIndexAreRemovedAtStart) {
    tree.file("t/f", withNeedle(30));
    search(scratch, root(), index());
    const auto hourAgo = stdfs::file_time_type::clock::now() - std::chrono::hours(1);
    const struct {
        const char* name;
        bool removed;
    } cases[] = {
        {"the.index.tmp1767200000000000000-140000000000", true},
        {"the.index.tmp1-2", true},
        {"the.index.tmp3-4", false},       // held by its writer
        {"the.index.tmp5-6", false},       // made after the run began
        {"the.index.tmp7-8", false},       // another user's
        {"other.index.tmp1-2", false},     // another index's
        {"the.index.tmp12", false},        // not a name the index gives
        {"the.index.tmpx-2", false},       // likewise
        {"the.index.tmp1-2.keep", false},  // likewise
    };
    for (const auto& c : cases) {
        writeFile(scratch.path(c.name), "partial index");
        stdfs::last_write_time(scratch.path(c.name), hourAgo);
    }
    stdfs::last_write_time(scratch.path("the.index.tmp5-6"),
                           stdfs::file_time_type::clock::now() + std::chrono::hours(1));
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(scratch.path("the.index.tmp7-8").c_str(), 65534, 65534), 0);
    }
    const int held = ::open(scratch.path("the.index.tmp3-4").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const Search run = search(scratch, root(), index());
    ::close(held);
    EXPECT_EQ(run.run.err, "");
    for (const auto& c : cases) {
        if (std::string(c.name) == "the.index.tmp7-8" && ::geteuid() != 0) continue;
        EXPECT_EQ(!stdfs::exists(scratch.path(c.name)), c.removed) << c.name;
    }
}
#endif

// On tmpfs pages are never written back, so a write through a shared
// mapping may never change a file's times: nothing there is recorded. The
// file system is asked once per device, so the tree mixes the disk's files
// with two tmpfs mounts, listed before and after them, and one thread reads
// them all: the index holds the disk's files, and no others.
TEST_F(IndexTest, NothingOnTmpfsIsRecordedBesideTheFilesOfTheDisk) {
    if (const std::string why = whyNoMountNamespace(); !why.empty()) GTEST_SKIP() << why;
    for (int f = 0; f < 30; ++f) tree.file("t/m/disk" + std::to_string(f), notNeedle(100));
    tree.dir("t/a");
    tree.dir("t/z");
    // Files made in each mount, then the margin waited out for all of them.
    const std::string script =
        "for m in a z; do mount -t tmpfs none \"$0/$m\" || exit 9; i=0; "
        "while [ $i -lt 30 ]; do echo nothing > \"$0/$m/mem$i\"; i=$((i+1)); done; done; "
        "sleep 2.2; shift; exec \"$@\"";
    const RunResult run =
        runTrawler({"-p", root(), "-s", kNeedle, "-o", scratch.path("r"), "--index=" + index()},
                   {.prefix = {"unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                               root(), "--", "taskset", "-c", "0"}});
    ASSERT_EQ(run.status, 0) << run.err;
    FileIdentity disk;
    ASSERT_FALSE(identify(tree.path("t/m/disk0"), disk));
    IndexHeader header;
    std::vector<IndexEntry> entries;
    ASSERT_EQ(decodeIndex(readFile(index()), header, entries), "");
    EXPECT_EQ(entries.size(), 30u);
    for (const IndexEntry& entry : entries) EXPECT_EQ(entry.stamp.identity.device, disk.device);
}

TEST_F(IndexTest, BuildIndexNeedsAnIndexFile) {
    const RunResult run = runTrawler({"-p", root(), "--build-index"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("--build-index"), std::string::npos) << run.err;
}

}  // namespace

}  // namespace trawler
