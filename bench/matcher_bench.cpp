// Throughput of Matcher against glibc memmem on an in-memory corpus of C
// source, plus timings of inputs built to defeat a prefilter.
//
//   matcher_bench [--corpus DIR] [--size MIB] [--reps N] [--sets | --patho-sets]
//   matcher_bench --files LIST --patterns FILE [--size MIB] [--reps N] [--ignore-case]
//
// The corpus is every .c/.h/.cc/.hpp file under DIR (default /usr/include),
// concatenated and repeated up to --size MiB (default 1024). Every pattern is
// absent, so each search reads the whole buffer. --sets measures only the
// pattern sets (identifiers of the corpus, 1 to 10,000 of them, and sets built
// against the prefilters, on 64 MiB of 'a' and of the corpus); --patho-sets
// only the latter.
//
// --files reads the files named in LIST (one path a line, up to --size MiB
// of them) and searches each on its own as a search does, 64 KiB a read with
// the carried bytes in front, stopping at its first match: the first pattern
// of FILE alone, then the whole list, so the set's cost per byte and per file
// shows against one pattern's on the text a search of that tree reads. GB/s
// are of the files' bytes, though a search stops at a file's first match.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "random_bytes.h"
#include "search/match/matcher.h"

using trawler::Matcher;
using trawler::randomBytes;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kMiB = std::size_t{1} << 20;
// Window size for chunked, and so what the 256K columns of the printed tables measure.
constexpr std::size_t kChunk = std::size_t{256} * 1024;

// Returns exactly target bytes. Whole files are read in sorted order until raw holds enough, then
// raw is repeated or cut to fit, so the directory can be far smaller than the buffer asked for.
std::string load_corpus(const fs::path& dir, std::size_t target) {
    std::string raw;
    std::vector<fs::path> files;
    for (const auto& entry :
         fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
        if (!entry.is_regular_file()) continue;
        const std::string ext = entry.path().extension().string();
        if (ext == ".c" || ext == ".h" || ext == ".cc" || ext == ".hpp") files.push_back(entry);
    }
    std::sort(files.begin(), files.end());  // the same corpus run after run
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        raw.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Checked after a whole file is appended, so raw may run past target; the fill loop below
        // cuts the surplus off.
        if (raw.size() >= target) break;
    }
    // An empty raw would make the fill loop append nothing and never end.
    if (raw.empty()) {
        std::fprintf(stderr, "no source files under %s\n", dir.c_str());
        std::exit(1);  // NOLINT(concurrency-mt-unsafe): the benchmark has one thread
    }
    std::string corpus;
    corpus.reserve(target);
    // With 300 MiB of raw and a target of 1024 MiB, this appends three whole copies and then the
    // first 124 MiB of a fourth.
    while (corpus.size() < target)
        corpus.append(raw, 0, std::min(raw.size(), target - corpus.size()));
    return corpus;
}

// Uses memmem, so whether a pattern is absent does not depend on the Matcher being measured.
bool occurs(std::string_view hay, std::string_view pattern) {
    return memmem(hay.data(), hay.size(), pattern.data(), pattern.size()) != nullptr;
}

// A pattern that looks like the corpus but does not occur in it: a slice of
// the text with its last byte replaced, or for one byte, the rarest absent
// byte. Slices are taken from varying places until one is absent.
std::string absent_pattern(std::string_view corpus, std::string_view sample, std::size_t len) {
    // Counting the sample is one cheap pass; just the bytes it lacks go on to a search of the
    // whole corpus. The loop runs down from 0x7f and takes the first ASCII byte missing from both.
    if (len == 1) {
        std::size_t count[256] = {};
        for (unsigned char c : sample) ++count[c];
        for (int c = 0x7f; c >= 0; --c) {
            const char b = static_cast<char>(c);
            if (count[c] == 0 && !occurs(corpus, std::string_view(&b, 1))) return std::string(1, b);
        }
        // Reached when all 128 ASCII values occur. The pattern is then present, which throughput
        // notices from its sum of results and reports.
        return "\x01";
    }
    for (std::size_t attempt = 0; attempt < 1000; ++attempt) {
        // The multiplier scatters successive attempts over the sample instead of sliding along it.
        // For a sample longer than len, the remainder leaves room for a full slice.
        const std::size_t at = (attempt * 7919 * 104729 + 12345) % (sample.size() - len);
        std::string p(sample.substr(at, len));
        // Changing just the last byte keeps the first len - 1 bytes as real source text, so a
        // search still meets the partial matches that ordinary text gives.
        for (char last : std::string_view("QZqzXJ_#@!~`")) {
            p.back() = last;
            if (!occurs(sample, p) && !occurs(corpus, p)) return p;
        }
    }
    std::fprintf(stderr, "no absent pattern of length %zu found\n", len);
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): the benchmark has one thread
}

// Keeps the fastest run, since interruptions and cold caches can only add time. fn runs reps
// times, and callers that sum results count on that; with reps at 0 it never runs and 1e30 comes
// back.
template <class Fn>
double best_seconds(int reps, Fn&& fn) {
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = Clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

// Searches [data, data + n) the way a file reader does: 256 KiB at a time,
// each window preceded by the previous window's last m - 1 bytes.
template <class Find>
std::size_t chunked(const char* data, std::size_t n, std::size_t m, Find&& find) {
    // The carry lets a match that straddles two windows be seen whole. For m = 21 the second
    // window starts at 262144 - 20 = 262124 and is up to 262164 bytes long. For a set, m is the
    // longest pattern's length; a shorter pattern lying wholly in the carried bytes would already
    // have ended the search one window earlier.
    for (std::size_t off = 0; off < n; off += kChunk) {
        const std::size_t carry = std::min(off, m - 1);
        const std::size_t len = std::min(kChunk, n - off) + carry;
        const std::size_t hit = find(data + off - carry, len);
        // The hit counts from the start of the window, carry included, so the carry is taken off
        // to give an offset in the whole buffer.
        if (hit != Matcher::npos) return off - carry + hit;
    }
    return Matcher::npos;
}

// Turns memmem's pointer into an offset, or npos when absent, so its results can be summed and
// compared with those of Matcher::find.
std::size_t memmem_find(const char* data, std::size_t n, std::string_view p) {
    const void* hit = memmem(data, n, p.data(), p.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data) : Matcher::npos;
}

const char* engine_name(Matcher::Engine e) {
    switch (e) {
        case Matcher::Engine::avx2:
            return "avx2";
        case Matcher::Engine::sse2:
            return "sse2";
        case Matcher::Engine::scalar:
            return "scalar";
        case Matcher::Engine::twoWay:
            return "twoWay";
        default:
            return "best";
    }
}

// Each row times six searches for one pattern length. Building the matchers stays outside the
// timed part, whereas memmem does any preparation of its own inside every call.
void throughput(std::string_view corpus, std::string_view sample, int reps) {
    // Decimal gigabytes, while --size counts binary MiB: the default 1024 MiB prints as 1.07 GB.
    const double gb = static_cast<double>(corpus.size()) / 1e9;
    std::printf("\nThroughput, GB/s (absent patterns, %.2f GB buffer, one thread, best of %d)\n",
                gb, reps);
    std::printf("%8s | %8s %8s | %8s %8s | %8s %8s\n", "len", "best", "best/256K", "sse2", "scalar",
                "memmem", "mm/256K");
    for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{8}, std::size_t{21},
                            std::size_t{64}, 4 * std::size_t{1024}, kMiB}) {
        const std::string p = absent_pattern(corpus, sample, len);
        const Matcher best(p);
        const Matcher sse2(p, Matcher::Engine::sse2);
        const Matcher scalar(p, Matcher::Engine::scalar);
        // Summing the results gives the searches a visible use, so they cannot be optimised away,
        // and lets one test below check them all.
        std::size_t sink = 0;
        auto whole = [&](const Matcher& m) {
            return best_seconds(reps, [&] { sink += m.find(corpus.data(), corpus.size()); });
        };
        const double t_best = whole(best);
        // Passing len sets the carry to len - 1 bytes. For the 1 MiB pattern that is about four
        // windows' worth, so most bytes go through find about five times while the speed still
        // counts them once.
        const double t_chunk = best_seconds(reps, [&] {
            sink += chunked(corpus.data(), corpus.size(), len,
                            [&](const char* d, std::size_t n) { return best.find(d, n); });
        });
        const double t_sse2 = whole(sse2);
        const double t_scalar = whole(scalar);
        const double t_mm =
            best_seconds(reps, [&] { sink += memmem_find(corpus.data(), corpus.size(), p); });
        const double t_mm_chunk = best_seconds(reps, [&] {
            sink += chunked(corpus.data(), corpus.size(), len,
                            [&](const char* d, std::size_t n) { return memmem_find(d, n, p); });
        });
        // An absent pattern gives npos each time. The 6 is the number of timings above (three by
        // whole, two chunked, one plain memmem) and must change with them. Unsigned sums wrap the
        // same way on both sides, so the test holds for large values too.
        if (sink != 6 * static_cast<std::size_t>(reps) * Matcher::npos) {
            std::printf("(pattern of length %zu was found: check the corpus)\n", len);
        }
        std::printf("%8zu | %8.2f %8.2f | %8.2f %8.2f | %8.2f %8.2f   [%s]\n", len, gb / t_best,
                    gb / t_chunk, gb / t_sse2, gb / t_scalar, gb / t_mm, gb / t_mm_chunk,
                    engine_name(best.engine()));
    }
}

// Appends whole units and cuts the last one: repeat("ab", 3) gives "aba". total is in bytes, not
// copies, and unit must not be empty or the loop never ends.
std::string repeat(std::string_view unit, std::size_t total) {
    std::string s;
    s.reserve(total + unit.size());
    while (s.size() < total) s += unit;
    s.resize(total);
    return s;
}

// Unlike in throughput, some patterns here may occur, so the offsets found by the four searches
// are compared with one another instead of with npos.
void pathological(int reps) {
    struct Case {
        std::string name, pattern, hay;
    };
    const std::size_t n = 64 * kMiB;
    // The fixed seed starts the same sequence on every run. The random cases below draw from it in
    // turn, so adding one before them changes their bytes.
    std::mt19937 rng(1);
    std::string all_bytes(256, '\0');
    for (int i = 0; i < 256; ++i) all_bytes[i] = static_cast<char>(i);
    std::vector<Case> cases;
    const std::string a_run(n, 'a');
    // m / 2 * 2 rounds down to whole "ab" pairs, so the (ab)^k b pattern is 62 + 1 = 63 bytes for
    // 63, but 4096 + 1 = 4097 for 4096.
    for (std::size_t m : {std::size_t{63}, std::size_t{4096}}) {
        const std::string ms = std::to_string(m);
        // Comparing from the left matches m - 1 bytes before the final b fails. The next case puts
        // the b first, which costs the same to a comparison from the right.
        cases.push_back({"a..ab (" + ms + ") in a*", std::string(m - 1, 'a') + 'b', a_run});
        cases.push_back({"ba..a (" + ms + ") in a*", 'b' + std::string(m - 1, 'a'), a_run});
        // Found only at the very end; every other position verifies at length.
        cases.push_back({"(ab)^k b (" + std::to_string(m / 2 * 2 + 1) + ") in (ab)* b",
                         repeat("ab", m / 2 * 2) + 'b', repeat("ab", n - 2) + 'b'});
        // Each run of a's is one short of the pattern: for m = 63 the haystack has runs of 62, so
        // the pattern is nearly there again and again but never occurs.
        cases.push_back({"a^" + ms + " in (a^" + std::to_string(m - 1) + " b)*",
                         std::string(m, 'a'), repeat(std::string(m - 1, 'a') + 'b', n)});
    }
    cases.push_back({"random 1 MiB in random bytes", randomBytes(rng, kMiB, all_bytes),
                     randomBytes(rng, n, all_bytes)});
    // With two letters, single bytes and short pairs match nearly everywhere, so they rule out few
    // positions.
    cases.push_back({"random 1 MiB {a,b} in random {a,b}", randomBytes(rng, kMiB, "ab"),
                     randomBytes(rng, n, "ab")});

    std::printf("\nPathological inputs, 64 MiB haystack, milliseconds (best of %d)\n", reps);
    std::printf("%-36s %10s %10s %10s %12s\n", "case", "best", "best/256K", "twoWay", "memmem");
    for (const Case& c : cases) {
        const Matcher best(c.pattern);
        const Matcher tw(c.pattern, Matcher::Engine::twoWay);
        std::size_t hits[4] = {};
        const double t_best =
            best_seconds(reps, [&] { hits[0] = best.find(c.hay.data(), c.hay.size()); });
        const double t_chunk = best_seconds(reps, [&] {
            hits[1] = chunked(c.hay.data(), c.hay.size(), c.pattern.size(),
                              [&](const char* d, std::size_t len) { return best.find(d, len); });
        });
        const double t_tw =
            best_seconds(reps, [&] { hits[2] = tw.find(c.hay.data(), c.hay.size()); });
        // memmem is quadratic on some of these; once is enough to show it.
        const double t_mm =
            best_seconds(1, [&] { hits[3] = memmem_find(c.hay.data(), c.hay.size(), c.pattern); });
        // A timing means little if the searches disagree, so the row is marked when any offset
        // differs; npos from all four counts as agreement.
        const bool agree = hits[0] == hits[1] && hits[1] == hits[2] && hits[2] == hits[3];
        std::printf("%-36s %10.1f %10.1f %10.1f %12.1f%s\n", c.name.c_str(), t_best * 1e3,
                    t_chunk * 1e3, t_tw * 1e3, t_mm * 1e3, agree ? "" : "  RESULTS DIFFER");
    }
}

// Identifiers of the corpus, distinct, in a fixed random order: lists like
// those a search for deprecated names or leaked keys is given.
std::vector<std::string> identifiers(std::string_view sample, std::size_t want) {
    std::vector<std::string> found;
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (std::size_t i = 0; i < sample.size();) {
        // A word cannot start with a digit, but just that one byte is skipped, so "12abcdef" still
        // yields "abcdef".
        if (!word(sample[i]) || std::isdigit(static_cast<unsigned char>(sample[i]))) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < sample.size() && word(sample[j])) ++j;
        // Words of 6 to 32 bytes are kept: "size_t" is, "count" is not. A word outside the range
        // is passed over whole, never cut to fit.
        if (j - i >= 6 && j - i <= 32) found.emplace_back(sample.substr(i, j - i));
        i = j;
    }
    // unique drops just neighbouring duplicates, so the sort must come first. It also gives the
    // seeded shuffle the same starting order.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::mt19937 rng(7);
    std::shuffle(found.begin(), found.end(), rng);
    // Cutting after the shuffle leaves a random selection, not the alphabetically first names. A
    // sample with fewer than want names returns them all.
    if (found.size() > want) found.resize(want);
    return found;
}

// Sets of identifiers made absent (a suffix no identifier has), so every
// search reads the whole buffer; with ignored case too.
void sets(std::string_view corpus, std::string_view sample, int reps) {
    const double gb = static_cast<double>(corpus.size()) / 1e9;
    std::printf(
        "\nPattern sets, GB/s (absent identifiers, %.2f GB buffer, one thread, best of %d)\n", gb,
        reps);
    std::printf("%7s | %8s %8s | %8s %8s %8s | %9s %10s   %s\n", "count", "best", "best/256K",
                "sse2", "scalar", "twoWay", "build ms", "table KiB", "[best loop]");
    // Drawn once and taken from the front for each count, so every larger set contains the smaller
    // ones and the rows differ by added patterns alone.
    const std::vector<std::string> pool = identifiers(sample, 10000);
    for (const bool fold : {false, true}) {
        std::printf("%s\n", fold ? "ignoring case:" : "exact:");
        for (std::size_t count :
             {std::size_t{1}, std::size_t{2}, std::size_t{10}, std::size_t{30}, std::size_t{48},
              std::size_t{100}, std::size_t{1000}, std::size_t{10000}}) {
            trawler::PatternSet set{{}, fold};
            for (std::size_t i = 0; i < count && i < pool.size(); ++i) {
                set.patterns.push_back(pool[i] + "Q_z");
            }
            // The chunked search must carry enough for the longest pattern, or one lying across a
            // window boundary could be missed.
            std::size_t longest = 0;
            for (const std::string& p : set.patterns) longest = std::max(longest, p.size());
            // Construction is timed once, for the best matcher alone, and is reported apart from
            // the search speeds.
            const auto t0 = Clock::now();
            const Matcher best(set);
            const double build = std::chrono::duration<double>(Clock::now() - t0).count();
            const Matcher sse2(set, Matcher::Engine::sse2);
            const Matcher scalar(set, Matcher::Engine::scalar);
            const Matcher automaton(set, Matcher::Engine::twoWay);
            std::size_t sink = 0;
            auto whole = [&](const Matcher& m) {
                return best_seconds(reps, [&] { sink += m.find(corpus.data(), corpus.size()); });
            };
            const double t_best = whole(best);
            const double t_chunk = best_seconds(reps, [&] {
                sink += chunked(corpus.data(), corpus.size(), longest,
                                [&](const char* d, std::size_t n) { return best.find(d, n); });
            });
            const double t_sse2 = whole(sse2);
            const double t_scalar = whole(scalar);
            const double t_auto = whole(automaton);
            // Five timings feed the sum: four by whole and one chunked. Keep the factor in step
            // with them.
            if (sink != 5 * static_cast<std::size_t>(reps) * Matcher::npos) {
                std::printf("(a set of %zu was found: check the corpus)\n", count);
            }
            std::printf("%7zu | %8.2f %8.2f | %8.2f %8.2f %8.2f | %9.1f %10.0f   [%s]\n", count,
                        gb / t_best, gb / t_chunk, gb / t_sse2, gb / t_scalar, gb / t_auto,
                        build * 1e3, static_cast<double>(best.tableBytes()) / 1024,
                        engine_name(best.engine()));
        }
    }
}

// Sets built against the prefilters: each timed on 64 MiB of 'a' and on 64
// MiB of the corpus, whose ratio the goal holds to 2.
void pathologicalSets(std::string_view corpus, int reps) {
    const std::size_t n = 64 * kMiB;
    const std::string as(n, 'a');
    const std::string abs = repeat("ab", n);
    // A view of the corpus, not a copy. The ratio compares equal amounts of text when the corpus
    // holds at least 64 MiB; a smaller one is timed at its own size.
    const std::string_view ordinary = corpus.substr(0, std::min(n, corpus.size()));
    // hay borrows one of the two strings above, so several cases share a 64 MiB buffer; those
    // strings must outlive cases.
    struct Case {
        std::string name;
        trawler::PatternSet set;
        const std::string* hay;
    };
    std::vector<Case> cases;
    {
        trawler::PatternSet runs;
        // Each ends in a byte source code lacks, so the ordinary file holds none.
        for (std::size_t k = 1; k <= 64; ++k) runs.patterns.push_back(std::string(k, 'a') + "\x01");
        cases.push_back({"a^k \\1, k = 1..64, in a*", runs, &as});
        trawler::PatternSet chain;
        for (std::size_t k = 2; k <= 40; ++k)
            chain.patterns.push_back(std::string(k, 'a') + "\x01");
        cases.push_back({"a^k \\1, k = 2..40 (masks), in a*", chain, &as});
        trawler::PatternSet shared;
        // Number 7 becomes 60 a's, then "7" and \x01. All the patterns agree on their first 60
        // bytes, which match almost everywhere in the haystack, so nothing before the digits tells
        // them apart.
        for (int i = 0; i < 10000; ++i) {
            shared.patterns.push_back(std::string(60, 'a') + std::to_string(i) + "\x01");
        }
        cases.push_back({"10,000 sharing 60 a's, in a*", shared, &as});
        trawler::PatternSet prefixes;
        for (std::size_t k = 1; k <= 1000; ++k) {
            // repeat takes a byte count, so 2 * k gives k pairs: k = 3 makes "ababab" and then
            // \x01. Every pattern's pairs begin all the longer ones.
            prefixes.patterns.push_back(repeat("ab", 2 * k) + "\x01");
        }
        cases.push_back({"(ab)^k \\1, k = 1..1000, in (ab)*", prefixes, &abs});
    }
    std::printf("\nPathological sets, 64 MiB, milliseconds (best of %d, one thread)\n", reps);
    std::printf("%-36s %10s %10s %8s   %s\n", "set", "built", "ordinary", "ratio", "[loop]");
    for (const Case& c : cases) {
        const Matcher m(c.set);
        std::size_t sink = 0;
        // The same matcher runs on both texts, so the ratio reflects the input alone: 2.00 means
        // the built text took twice as long as the ordinary one.
        const double ta = best_seconds(reps, [&] { sink += m.find(c.hay->data(), c.hay->size()); });
        const double to =
            best_seconds(reps, [&] { sink += m.find(ordinary.data(), ordinary.size()); });
        std::printf("%-36s %10.1f %10.1f %8.2f   [%s]%s\n", c.name.c_str(), ta * 1e3, to * 1e3,
                    ta / to, engine_name(m.engine()),
                    sink == 2 * static_cast<std::size_t>(reps) * Matcher::npos ? "" : " (found)");
    }
}

// Files as a search reads them, each kept apart: contents and their offsets.
struct FileCorpus {
    std::string bytes;
    std::vector<std::size_t> starts;  // one per file, and the end
};

FileCorpus load_files(const char* list, std::size_t target) {
    FileCorpus fc;
    std::ifstream names(list);
    std::string name;
    while (fc.bytes.size() < target && std::getline(names, name)) {
        std::ifstream in(name, std::ios::binary);
        if (!in) continue;
        fc.starts.push_back(fc.bytes.size());
        fc.bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fc.starts.push_back(fc.bytes.size());
    if (fc.starts.size() < 2) {
        std::fprintf(stderr, "no readable files in %s\n", list);
        std::exit(1);  // NOLINT(concurrency-mt-unsafe): the benchmark has one thread
    }
    return fc;
}

std::vector<std::string> load_lines(const char* path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// How many files hold a match, each searched as ChunkScanner reads it: each
// read copied into one reused buffer behind the carried bytes, so the matcher
// sees the bytes in the cache as it does after a read. Only the searches are
// timed, into seconds.
std::size_t matching_files(const FileCorpus& fc, const Matcher& m, double& seconds) {
    constexpr std::size_t kRead = std::size_t{64} * 1024;
    const std::size_t carry = m.size() - 1;
    std::vector<char> buffer(carry + kRead);
    std::size_t found = 0;
    Clock::duration spent{};
    for (std::size_t f = 0; f + 1 < fc.starts.size(); ++f) {
        const char* data = fc.bytes.data() + fc.starts[f];
        const std::size_t n = fc.starts[f + 1] - fc.starts[f];
        std::size_t held = 0;
        for (std::size_t off = 0; off < n; off += kRead) {
            const std::size_t got = std::min(kRead, n - off);
            std::memcpy(buffer.data() + held, data + off, got);
            held += got;
            const auto t0 = Clock::now();
            const bool hit = m.find(buffer.data(), held) != Matcher::npos;
            spent += Clock::now() - t0;
            if (hit) {
                ++found;
                break;
            }
            const std::size_t keep = std::min(held, carry);
            std::memmove(buffer.data(), buffer.data() + held - keep, keep);
            held = keep;
        }
    }
    seconds = std::chrono::duration<double>(spent).count();
    return found;
}

void files(const char* list, const char* patternFile, std::size_t target, int reps, bool fold) {
    const FileCorpus fc = load_files(list, target);
    const std::vector<std::string> all = load_lines(patternFile);
    const double gb = static_cast<double>(fc.bytes.size()) / 1e9;
    const std::size_t count = fc.starts.size() - 1;
    std::printf("\n%zu files, %.2f GB, one thread, best of %d%s\n", count, gb, reps,
                fold ? ", ignoring case" : "");
    std::printf("%8s | %8s %10s %9s | %9s %10s   %s\n", "patterns", "GB/s", "ns/file", "matching",
                "build ms", "table KiB", "[loop]");
    for (const std::size_t want : {std::size_t{1}, all.size()}) {
        const auto take = static_cast<std::ptrdiff_t>(std::min(want, all.size()));
        const trawler::PatternSet set{{all.begin(), all.begin() + take}, fold};
        const auto t0 = Clock::now();
        const Matcher m(set);
        const double build = std::chrono::duration<double>(Clock::now() - t0).count();
        std::size_t found = 0;
        double t = 1e30;
        for (int r = 0; r < reps; ++r) {
            double seconds = 0;
            found = matching_files(fc, m, seconds);
            t = std::min(t, seconds);
        }
        std::printf("%8zu | %8.2f %10.0f %9zu | %9.1f %10.0f   [%s]\n", set.patterns.size(), gb / t,
                    t * 1e9 / static_cast<double>(count), found, build * 1e3,
                    static_cast<double>(m.tableBytes()) / 1024, engine_name(m.engine()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir = "/usr/include";
    std::size_t size_mib = 1024;
    int reps = 3;
    bool only_sets = false;
    bool only_patho_sets = false;
    bool fold = false;
    const char* list = nullptr;
    const char* patterns = nullptr;
    for (int i = 1; i < argc; i += 2) {
        std::string_view opt = argv[i];
        if (opt == "--ignore-case") {
            fold = true;
            --i;
            continue;
        }
        if (opt == "--sets" || opt == "--patho-sets") {
            (opt == "--sets" ? only_sets : only_patho_sets) = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) opt = "";
        if (opt == "--corpus") {
            dir = argv[i + 1];
        } else if (opt == "--size") {
            size_mib = std::strtoul(argv[i + 1], nullptr, 10);
        } else if (opt == "--reps") {
            reps = std::atoi(argv[i + 1]);
        } else if (opt == "--files") {
            list = argv[i + 1];
        } else if (opt == "--patterns") {
            patterns = argv[i + 1];
        } else {
            std::fprintf(
                stderr,
                "usage: %s [--corpus DIR] [--size MIB] [--reps N] [--sets | --patho-sets]\n"
                "       %s --files LIST --patterns FILE [--size MIB] [--reps N] "
                "[--ignore-case]\n",
                argv[0], argv[0]);
            return 2;
        }
    }
    if ((list == nullptr) != (patterns == nullptr)) {
        std::fprintf(stderr, "%s: --files and --patterns go together\n", argv[0]);
        return 2;
    }
    if (list != nullptr) {
        files(list, patterns, size_mib * kMiB, reps, fold);
        return 0;
    }
    const std::string corpus = load_corpus(dir, size_mib * kMiB);
    // Absent-pattern candidates are drawn from the first part of the corpus.
    const std::string_view sample(corpus.data(), std::min(corpus.size(), 64 * kMiB));
    if (!only_sets && !only_patho_sets) {
        throughput(corpus, sample, reps);
        pathological(reps);
    }
    if (!only_patho_sets) sets(corpus, sample, reps);
    pathologicalSets(corpus, reps);
}
