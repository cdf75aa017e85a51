#include "dist/distributed_search.h"

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dist/dispatcher.h"
#include "dist/result_holder.h"
#include "dist/search_setup.h"
#include "dist/subtree_walker.h"
#include "dist/wire.h"
#include "dist/work_item.h"
#include "search/engine/path_set.h"
#include "search/exit_status.h"
#include "search/match/chunk_scanner.h"
#include "search/match/matcher.h"
#include "search/output/first_match.h"
#include "search/output/message_text.h"
#include "search/output/results_file.h"
#include "search/system/platform.h"
#include "search/system/signal_stop.h"
#include "search/walker.h"

namespace trawler::dist {

namespace {

using Clock = std::chrono::steady_clock;

// The messages' first byte.
enum class Kind : char {
    Work = 'W',    // to a rank: a directory to walk
    Split = 'S',   // to a rank: give back part of your work
    End = 'E',     // to a rank: the run is over (its status follows)
    Report = 'R',  // to rank 0: records, directories given back, the watermark
    Ended = 'F',   // to rank 0: this rank's last message
};

constexpr std::uint8_t kIdle = 1;
constexpr std::uint8_t kAnswered = 2;

// What rank 0 holds of results ahead of their turn before it spills them;
// tests set a small one to reach the spill.
constexpr std::size_t kDefaultHoldBytes = std::size_t{32} << 20;
// A rank reports at least this often while it walks, and sooner once it has
// this much to report.
constexpr auto kReportInterval = std::chrono::milliseconds(10);
constexpr std::size_t kReportBytes = std::size_t{64} * 1024;

std::size_t holdBudget() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the process sets the environment
    const char* given = std::getenv("TRAWLER_MPI_HOLD_BYTES");
    if (given == nullptr || *given == '\0') return kDefaultHoldBytes;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(given, &end, 10);
    return *end == '\0' && value > 0 ? static_cast<std::size_t>(value) : kDefaultHoldBytes;
}

// Tests of signals hold the run open once its walk is done, until a signal
// stops it, so that the signal always comes while the run is under way.
bool holdUntilStopped() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the process sets the environment
    const char* given = std::getenv("TRAWLER_MPI_TEST_HOLD");
    return given != nullptr && *given == '1';
}

// Tests end one rank as a crash would: it kills itself once it has walked a
// little of the first directory it was given.
int rankToKill() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the process sets the environment
    const char* given = std::getenv("TRAWLER_MPI_TEST_KILL_RANK");
    return given != nullptr && *given != '\0' ? std::atoi(given) : -1;
}

// The threads that list and scan on this rank: as many as the cores it may
// run on. mpirun binds a rank to cores of its own, and then those are its
// share; bound to none, it may use every core, which the system shares out
// while the ranks on the machine are all busy. Divided among them instead,
// the rank left with a directory of large files at the end would read them
// on its share alone while the other cores stand idle.
unsigned scanThreads() { return std::max(1U, availableProcessors()); }

std::string message(Kind kind) { return std::string(1, static_cast<char>(kind)); }

// Sleeps a little longer each time nothing came, up to a millisecond.
class Backoff {
  public:
    void wait() {
        std::this_thread::sleep_for(std::chrono::microseconds(delay_));
        delay_ = std::min(delay_ * 2, 1000);
    }
    void reset() { delay_ = 20; }

  private:
    int delay_ = 20;
};

struct Report {
    std::uint8_t flags = 0;
    std::optional<WalkKey> watermark;
    std::vector<Record> records;
    std::vector<WorkItem> given;
};

std::string encodeReport(std::uint8_t flags, const std::optional<WalkKey>& watermark,
                         const std::vector<Record>& records, const std::vector<WorkItem>& given) {
    WireWriter out;
    out.u8(static_cast<std::uint8_t>(Kind::Report));
    out.u8(flags);
    out.u8(watermark ? 1 : 0);
    if (watermark) writeKey(out, *watermark);
    out.u32(static_cast<std::uint32_t>(records.size()));
    for (const Record& record : records) writeRecord(out, record);
    out.u32(static_cast<std::uint32_t>(given.size()));
    for (const WorkItem& item : given) writeItem(out, item);
    return std::move(out.bytes());
}

Report decodeReport(WireReader& in) {
    Report report;
    report.flags = in.u8();
    if (in.u8() != 0) report.watermark = readKey(in);
    report.records.resize(in.u32());
    for (Record& record : report.records) record = readRecord(in);
    report.given.resize(in.u32());
    for (WorkItem& item : report.given) item = readItem(in);
    return report;
}

// Every rank but 0: walks what it is given, until told the run is over.
// A rank that cannot go on (out of memory, say) ends the job, naming itself
// and the directory it was walking.
[[noreturn]] void failed(RankLink& link, Diagnostics& diagnostics, const std::string& why,
                         const std::string& held) {
    diagnostics.fatal("rank " + std::to_string(link.rank()), why + ", walking " + held);
    link.abort(2);
}

int workerLoop(RankLink& link, RankWatch& watch, const SearchSetup& setup, const StopRequest& stop,
               Diagnostics& diagnostics, bool& abandon) {
    const Matcher matcher(setup.patterns);
    SubtreeWalker walker(setup.walk, matcher, setup.own, &stop.stopping, scanThreads());
    std::vector<Record> records;
    std::size_t recordBytes = 0;
    bool splitWanted = false;
    Clock::time_point lastReport = Clock::now();
    Backoff backoff;
    const bool killed = rankToKill() == link.rank();
    for (;;) {
        // Stopped: rank 0 hears of it by its own signal, or from mpirun,
        // which ends the job once this rank ends with the signal's status.
        if (const int signal = stop.signal.load()) {
            abandon = true;
            return SignalStop::exitStatus(signal);
        }
        int from = 0;
        std::string bytes;
        bool got = false;
        while (link.poll(from, bytes)) {
            got = true;
            WireReader in(bytes);
            switch (static_cast<Kind>(in.u8())) {
                case Kind::Work: {
                    WorkItem item = readItem(in);
                    watch.holding(item.canonical);
                    walker.start(std::move(item));
                    lastReport = Clock::now();
                    break;
                }
                case Kind::Split:
                    // One that came after this rank went idle is moot. Asked
                    // at once, the walk sets aside what it lists next for it.
                    splitWanted = !walker.idle();
                    if (splitWanted) (void)walker.canGive();
                    break;
                case Kind::End: {
                    const int status = static_cast<int>(in.u32());
                    link.send(0, message(Kind::Ended));
                    // Told to stop: rank 0 leaves without waiting for anyone.
                    abandon = status >= 128;
                    return status;
                }
                default:
                    throw WireError();
            }
        }
        if (walker.idle()) {
            if (got) {
                backoff.reset();
            } else {
                backoff.wait();
            }
            continue;
        }
        const std::size_t before = records.size();
        try {
            walker.step(records);
        } catch (const std::bad_alloc&) {
            failed(link, diagnostics, "out of memory", walker.current());
        } catch (const std::exception& e) {
            failed(link, diagnostics, e.what(), walker.current());
        }
        if (killed) std::raise(SIGKILL);
        for (std::size_t i = before; i < records.size(); ++i) recordBytes += heldBytes(records[i]);
        std::vector<WorkItem> given;
        std::uint8_t flags = 0;
        if (splitWanted && walker.canGive()) {
            given = walker.give();
            flags |= kAnswered;
            splitWanted = false;
        }
        if (walker.idle()) {
            flags |= kIdle;
            splitWanted = false;
        }
        const Clock::time_point now = Clock::now();
        if (flags != 0 || recordBytes >= kReportBytes || now - lastReport >= kReportInterval) {
            link.send(0, encodeReport(flags, walker.watermark(), records, given));
            records.clear();
            recordBytes = 0;
            lastReport = now;
        }
    }
}

// Rank 0: the book, the writer and a walker of its own.
class Coordinator {
  public:
    Coordinator(RankLink& link, RankWatch& watch, SearchSetup& setup, ResultsSink& sink,
                Diagnostics& diagnostics, const StopRequest& stop)
        : link_(link),
          watch_(watch),
          setup_(setup),
          sink_(sink),
          diagnostics_(diagnostics),
          stop_(stop),
          matcher_(setup.patterns),
          ownScanner_(matcher_),
          walker_(setup.walk, matcher_, setup.own, &stop.stopping, scanThreads()),
          book_(link.size()),
          holder_(holdBudget(), spillDirectory()),
          written_(setup.unique ? std::make_unique<PathSet>() : nullptr) {}

    // The whole walk; the sink has its count once it completed.
    int run(WorkItem root) {
        book_.add(std::move(root));
        Backoff backoff;
        const bool hold = holdUntilStopped();
        while (!book_.finished() || hold) {
            if (const int signal = stop_.signal.load()) return stopped(signal);
            for (auto& [rank, item] : book_.assign()) {
                if (rank == 0) {
                    watch_.holding(item.canonical);
                    walker_.start(std::move(item));
                    continue;
                }
                WireWriter out;
                out.u8(static_cast<std::uint8_t>(Kind::Work));
                writeItem(out, item);
                link_.post(rank, std::move(out.bytes()));
            }
            for (const int rank : book_.splitRequests()) {
                if (rank == 0) {
                    localSplit_ = true;
                    (void)walker_.canGive();  // see the ranks' Split
                } else {
                    link_.post(rank, message(Kind::Split));
                }
            }
            bool got = receive();
            if (!walker_.idle()) {
                got = true;
                stepLocal();
            }
            if (failed_ || (setup_.quiet && found_)) break;
            if (!write(book_.frontier())) break;
            if (std::error_code error = sink_.flushIfDue()) {
                fail(error);
                break;
            }
            if (got) {
                backoff.reset();
            } else {
                backoff.wait();
            }
        }
        if (!failed_ && book_.finished()) {
            if (write(std::nullopt)) {
                if (std::error_code error = sink_.finish(count_)) fail(error);
            }
        }
        end(failed_ ? status_ : 0);
        if (failed_) return status_;
        if (setup_.quiet) return found_ ? 0 : 1;
        return 0;
    }

    long long count() const { return count_; }

  private:
    std::string spillDirectory() const {
        if (setup_.output.empty()) {
            // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the process sets the environment
            const char* temporary = std::getenv("TMPDIR");
            return temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
        }
        const boost::filesystem::path parent = boost::filesystem::path(setup_.output).parent_path();
        return parent.empty() ? "." : parent.string();
    }

    void fail(const std::error_code& error) {
        failed_ = true;
        if (error == std::errc::broken_pipe) {
            status_ = SignalStop::kBrokenPipeStatus;
            return;
        }
        diagnostics_.fatal(setup_.toStdout ? "standard output" : shownArgument(setup_.output),
                           error);
        status_ = 2;
    }

    void take(std::vector<Record>& records) {
        for (Record& record : records) {
            if (setup_.quiet && record.kind == Record::Kind::Match) {
                found_ = true;
                continue;
            }
            holder_.add(std::move(record));
        }
        records.clear();
    }

    bool receive() {
        bool got = false;
        int from = 0;
        std::string bytes;
        while (link_.poll(from, bytes)) {
            got = true;
            WireReader in(bytes);
            const auto kind = static_cast<Kind>(in.u8());
            if (kind != Kind::Report) throw WireError();
            Report report = decodeReport(in);
            take(report.records);
            for (WorkItem& item : report.given) book_.add(std::move(item));
            book_.report(from, (report.flags & kIdle) != 0 ? std::nullopt : report.watermark,
                         (report.flags & kAnswered) != 0);
        }
        return got;
    }

    void stepLocal() {
        walker_.step(records_);
        take(records_);
        bool answered = false;
        if (localSplit_ && walker_.canGive()) {
            for (WorkItem& item : walker_.give()) book_.add(std::move(item));
            answered = true;
            localSplit_ = false;
        }
        if (walker_.idle()) localSplit_ = false;
        book_.report(0, walker_.idle() ? std::nullopt : walker_.watermark(), answered);
    }

    // Writes every held record before the frontier (all of them for none).
    bool write(const std::optional<WalkKey>& frontier) {
        holder_.release(frontier ? &*frontier : nullptr, [this](Record& record) {
            if (failed_) return;
            switch (record.kind) {
                case Record::Kind::Warning:
                    sink_.warning(record.text, record.reason);
                    return;
                case Record::Kind::OwnFile: {
                    // Its own scan must see every line before it, as one process's does.
                    if (std::error_code error = sink_.flush()) return fail(error);
                    const ScanResult result = ownScanner_.scanPath(record.text);
                    if (result.error) sink_.warning(record.text, result.error.message());
                    if (!result.found) return;
                    break;
                }
                case Record::Kind::Match:
                    break;
            }
            // Another route to a file already written: records reach here in
            // walk order, so the first route is kept at every rank count.
            if (written_ && !written_->insert(record.text)) return;
            ++count_;
            if (std::error_code error = sink_.result(record.text)) fail(error);
        });
        return !failed_;
    }

    // Tells every other rank the run is over, and takes what they still send
    // until each says it is done.
    void end(int status) {
        WireWriter out;
        out.u8(static_cast<std::uint8_t>(Kind::End));
        out.u32(static_cast<std::uint32_t>(status));
        for (int rank = 1; rank < link_.size(); ++rank) link_.post(rank, out.bytes());
        int left = link_.size() - 1;
        while (left > 0) {
            int from = 0;
            std::string bytes;
            link_.receive(from, bytes);
            if (!bytes.empty() && static_cast<Kind>(bytes[0]) == Kind::Ended) --left;
        }
    }

    // Whole lines are written and no count line; then the other ranks are
    // told to stop, in case the signal did not reach them. A rank that ended
    // on its own (killed, out of memory) is named by its own watch, which
    // alone knows why (RankWatch).
    int stopped(int signal) {
        (void)sink_.flush();
        abandoned_ = true;
        WireWriter out;
        out.u8(static_cast<std::uint8_t>(Kind::End));
        out.u32(static_cast<std::uint32_t>(SignalStop::exitStatus(signal)));
        for (int rank = 1; rank < link_.size(); ++rank) link_.post(rank, out.bytes());
        return SignalStop::exitStatus(signal);
    }

  public:
    bool abandoned() const { return abandoned_; }

  private:
    RankLink& link_;
    RankWatch& watch_;
    SearchSetup& setup_;
    ResultsSink& sink_;
    Diagnostics& diagnostics_;
    const StopRequest& stop_;
    Matcher matcher_;
    ChunkScanner ownScanner_;
    SubtreeWalker walker_;
    Dispatcher book_;
    ResultHolder holder_;
    std::vector<Record> records_;
    bool localSplit_ = false;
    bool found_ = false;
    bool failed_ = false;
    bool abandoned_ = false;
    int status_ = 0;
    long long count_ = 0;
    std::unique_ptr<PathSet> written_;  // with --unique, the paths written
};

std::string encodeEnd(int status) {
    WireWriter out;
    out.u8(0);
    out.u32(static_cast<std::uint32_t>(status));
    return std::move(out.bytes());
}

}  // namespace

int runDistributed(RankLink& link, RankWatch& watch, int argc, char** argv,
                   Diagnostics& diagnostics, const StopRequest& stop, bool& abandon) {
    std::string bytes;
    if (link.rank() != 0) {
        link.broadcast(bytes);
        WireReader in(bytes);
        if (in.u8() == 0) return static_cast<int>(in.u32());
        const SearchSetup setup = readSetup(in);
        return workerLoop(link, watch, setup, stop, diagnostics, abandon);
    }
    SearchSetup setup;
    if (const std::optional<int> status = prepareSearch(argc, argv, diagnostics, setup)) {
        bytes = encodeEnd(*status);
        link.broadcast(bytes);
        return *status;
    }
    const bool nul = setup.nullSeparated;
    ResultsFile results(diagnostics, {nul ? '\0' : '\n', !nul});
    FirstMatch first(diagnostics);
    ResultsSink* sink = &first;
    if (!setup.quiet) {
        if (setup.toStdout) {
            results.openStandardOutput();
        } else if (std::error_code error = results.open(setup.output)) {
            diagnostics.fatal(shownArgument(setup.output), error);
            bytes = encodeEnd(2);
            link.broadcast(bytes);
            return 2;
        }
        sink = &results;
    }
    if (const std::optional<ResultsSink::OwnFile> own = sink->ownFile()) {
        setup.own.hasIdentity = own->identity.has_value();
        if (own->identity) setup.own.identity = *own->identity;
        std::string canonical;
        if (!canonicalPath(own->path, canonical)) setup.own.path = std::move(canonical);
    }
    // A root that cannot be searched: found none, as one process says it.
    const WalkRoot root = setup.root.empty() ? WalkRoot{} : resolveRoot(setup.root);
    if (!root.ok) {
        if (setup.root.empty()) {
            sink->warning("-p", "empty path");
        } else {
            sink->warning(root.canonical.empty() ? shownArgument(root.walked) : root.walked,
                          root.message);
        }
        int status = 2;
        if (std::error_code error = sink->finish(0)) {
            diagnostics.fatal(shownArgument(setup.output), error);
        } else if (std::error_code closing = results.close()) {
            diagnostics.fatal(shownArgument(setup.output), closing);
        }
        bytes = encodeEnd(status);
        link.broadcast(bytes);
        return status;
    }
    WireWriter out;
    out.u8(1);
    writeSetup(out, setup);
    link.broadcast(out.bytes());
    WorkItem item;
    item.walked = root.walked;
    item.canonical = root.canonical;
    Coordinator coordinator(link, watch, setup, *sink, diagnostics, stop);
    int status = coordinator.run(std::move(item));
    // Quiet and not found: "absent" only when every part could be read.
    if (setup.quiet && status == code(ExitStatus::notFound) && first.warned()) {
        status = code(ExitStatus::failed);
    }
    abandon = coordinator.abandoned();
    if (abandon) {
        (void)results.close();
        return status;
    }
    if (status == 0 && !setup.quiet) {
        if (std::error_code closing = results.close()) {
            diagnostics.fatal(setup.toStdout ? "standard output" : shownArgument(setup.output),
                              closing);
            return 2;
        }
    }
    return status;
}

}  // namespace trawler::dist
