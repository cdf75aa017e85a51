#include "search/search_engine.h"

#include <algorithm>
#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "search/file_scanner.h"
#include "search/platform.h"
#include "search/walker.h"

namespace {

#ifdef _WIN32
constexpr const char* kSeparators = "\\/";
#else
constexpr const char* kSeparators = "/";
#endif

enum class State : std::uint8_t {
    Pending,
    Match,
    NoMatch,
    WriterScans,  // the results file itself: scanned at its turn, by the writer
};

struct DirNode;
struct SplitScan;

// One entry of a listed directory, in enumeration order. Workers fill in the
// outcome; the writer reads it once state is no longer Pending.
struct Entry {
    WalkEntry::Kind kind = WalkEntry::Kind::File;
    std::string path;     // canonical path of a file
    std::string subject;  // what a message names
    std::string message;  // a warning, printed by the writer in walk order
    std::unique_ptr<DirNode> dir;
    std::unique_ptr<SplitScan> split;
    std::atomic<State> state{State::Pending};
};

struct DirNode {
    std::string walked;
    std::string canonical;
    const DirNode* parent = nullptr;
    FileIdentity identity;  // set by the listing, before any child is listed
    std::unique_ptr<Entry[]> entries;
    std::size_t count = 0;
    std::atomic<bool> listed{false};
};

// A large file searched by several workers at once, each over one part. Each
// worker opens the file itself: descriptors are private to a worker's thread.
struct SplitScan {
    std::uint64_t size = 0;
    std::uint64_t partSize = 0;
    std::uint32_t parts = 0;
    std::atomic<std::uint32_t> remaining{0};
    std::atomic<bool> found{false};  // a match anywhere stops the other parts
    std::mutex errorMutex;
    std::error_code error;  // guarded by errorMutex
};

struct Task {
    enum class Kind : std::uint8_t { List, Scan, Part };
    Kind kind = Kind::List;
    DirNode* dir = nullptr;
    Entry* entry = nullptr;
    std::uint32_t part = 0;
};

// Parts of split files come first, since the writer waits for them in one
// piece; then files, in the order they were found; then directories, newest
// first, so listing runs ahead of the writer along the walk order and the
// set of listed but unwritten entries stays small. Files are handed out a few
// at a time, which keeps the workers off each other's lock.
class TaskQueue {
  public:
    void pushParts(const std::vector<Task>& tasks) {
        std::unique_lock lock(mutex_);
        parts_.insert(parts_.end(), tasks.begin(), tasks.end());
        wakeOne(lock);
    }
    void pushListing(const std::vector<Task>& files, const std::vector<Task>& dirs) {
        std::unique_lock lock(mutex_);
        files_.insert(files_.end(), files.begin(), files.end());
        dirs_.insert(dirs_.end(), dirs.rbegin(), dirs.rend());
        wakeOne(lock);
    }
    // Moves the next tasks into batch; false once the queue is stopped and empty.
    bool pop(std::vector<Task>& batch) {
        batch.clear();
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!parts_.empty()) {
                batch.push_back(parts_.front());
                parts_.pop_front();
            } else if (!files_.empty()) {
                const std::size_t take = std::min<std::size_t>(files_.size(), kMaxBatch);
                batch.insert(batch.end(), files_.begin(), files_.begin() + take);
                files_.erase(files_.begin(), files_.begin() + take);
            } else if (!dirs_.empty()) {
                batch.push_back(dirs_.back());
                dirs_.pop_back();
            } else if (stopped_) {
                return false;
            } else {
                ++idle_;
                ready_.wait(lock);
                --idle_;
                continue;
            }
            // Each woken worker wakes the next while work is left, rather than
            // every push waking them all.
            if (!parts_.empty() || !files_.empty() || !dirs_.empty()) wakeOne(lock);
            return true;
        }
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        ready_.notify_all();
    }

  private:
    static constexpr std::size_t kMaxBatch = 16;

    void wakeOne(std::unique_lock<std::mutex>& lock) {
        if (idle_ == 0) return;
        lock.unlock();
        ready_.notify_one();
        lock.lock();
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Task> parts_;  // all guarded by mutex_
    std::deque<Task> files_;
    std::vector<Task> dirs_;
    unsigned idle_ = 0;
    bool stopped_ = false;
};

}  // namespace

class SearchEngine::Run {
  public:
    Run(const SearchEngine& engine, ResultsWriter& results)
        : engine_(engine), results_(results), writerScanner_(engine.matcher_) {
        hasResultsIdentity_ = !identify(results.stream(), resultsIdentity_);
        boost::system::error_code error;
        const boost::filesystem::path canonical =
            boost::filesystem::canonical(results.path(), error);
        if (!error) resultsPath_ = boost::filesystem::path(canonical).make_preferred().string();
    }

    ~Run() {
        cancelled_.store(true);
        queue_.stop();
        for (std::thread& worker : workers_) worker.join();
    }

    std::error_code search(const boost::filesystem::path& rootPath, long long& count) {
        count = 0;
        const WalkRoot root = resolveRoot(rootPath);
        if (!root.ok) {
            engine_.diagnostics_.warn(root.walked, root.message);
            return {};
        }
        root_.walked = root.walked;
        root_.canonical = root.canonical;
        stack_.push_back({&root_, 0});
        queue_.pushListing({}, {Task{Task::Kind::List, &root_, nullptr, 0}});
        for (unsigned i = 0; i < std::max(1u, engine_.settings_.workers); ++i) {
            workers_.emplace_back([this, i] {
                detachDescriptorTable();
                work(i);
            });
        }
        kick();  // names the root as awaited, unless it is listed already
        // The main thread only waits, and every 100 ms makes sure gathered
        // lines are written out while the writer itself waits for a result.
        std::unique_lock lock(doneMutex_);
        while (!done_) {
            if (doneSignal_.wait_for(lock, ResultsWriter::kFlushInterval) ==
                std::cv_status::timeout) {
                lock.unlock();
                kick();
                lock.lock();
            }
        }
        count = count_;
        return error_;
    }

  private:
    // The writer: the walk order, replayed over the listed tree as far as it
    // is ready. It runs on whichever thread publishes what it waits for, one
    // thread at a time, so no thread is woken just to write a line. A call that
    // arrives while another thread writes makes that thread go round again.
    void kick() {
        if (kicks_.fetch_add(1) != 0) return;
        std::uint64_t handled = 1;
        for (;;) {
            write();
            const std::uint64_t before = kicks_.fetch_sub(handled);
            if (before == handled) return;
            handled = before - handled;
        }
    }

    void write() {
        if (done_.load()) return;
        std::error_code error;
        try {
            error = advance();
            if (!error && results_.pending() &&
                std::chrono::steady_clock::now() >= results_.due()) {
                error = results_.flush();
            }
        } catch (const std::exception&) {
            error = std::make_error_code(std::errc::not_enough_memory);
        }
        if (error || stack_.empty()) {
            error_ = error;
            cancelled_.store(true);
            std::lock_guard lock(doneMutex_);
            done_.store(true);
            doneSignal_.notify_one();
        }
    }

    // Writes what is ready; stops at the first directory or file still pending,
    // named in awaited_ so that its publisher calls kick().
    std::error_code advance() {
        while (!stack_.empty()) {
            Frame& frame = stack_.back();
            DirNode* dir = frame.dir;
            if (frame.next == 0 && !ready(dir, [dir] { return dir->listed.load(); })) return {};
            if (frame.next == dir->count) {
                dir->entries.reset();  // written: nothing of it is needed again
                stack_.pop_back();
                continue;
            }
            Entry& entry = dir->entries[frame.next];
            if (entry.kind == WalkEntry::Kind::File &&
                !ready(&entry, [&entry] { return entry.state.load() != State::Pending; })) {
                return {};
            }
            ++frame.next;
            switch (entry.kind) {
                case WalkEntry::Kind::Failed:
                    engine_.diagnostics_.warn(entry.subject, entry.message);
                    break;
                case WalkEntry::Kind::Directory:
                    stack_.push_back({entry.dir.get(), 0});
                    break;
                case WalkEntry::Kind::File:
                    if (std::error_code error = writeFile(entry)) return error;
                    break;
            }
        }
        return {};
    }

    // Whether what is ready; if not, names it as awaited. Publishers store
    // their result before they look at awaited_, and the writer names what it
    // awaits before it looks again, so one of the two always sees the other.
    template <typename Ready>
    bool ready(const void* what, Ready isReady) {
        if (isReady()) return true;
        awaited_.store(what);
        return isReady();
    }

    std::error_code writeFile(Entry& entry) {
        State state = entry.state.load();
        if (state == State::WriterScans) {
            // Its own scan must see every line before it.
            if (std::error_code error = results_.flush()) return error;
            const ScanResult result = writerScanner_.scanPath(entry.path);
            if (result.error) engine_.diagnostics_.warn(entry.path, result.error);
            state = result.found ? State::Match : State::NoMatch;
        }
        if (!entry.message.empty()) engine_.diagnostics_.warn(entry.subject, entry.message);
        if (state != State::Match) return {};
        ++count_;
        if (engine_.settings_.progress != nullptr) engine_.settings_.progress->matched();
#ifdef _WIN32
        // Lines are in the ANSI code page; a name it cannot show is still listed.
        std::string shown;
        if (!showPath(entry.path, shown)) {
            engine_.diagnostics_.warn(entry.path,
                                      "name cannot be shown exactly in the ANSI code page");
        }
        return results_.append(shown);
#else
        return results_.append(entry.path);
#endif
    }

    void published(const void* what) {
        if (awaited_.load() == what) kick();
    }

    void work(unsigned index) {
        SearchProgress::Slot* progress =
            engine_.settings_.progress ? &engine_.settings_.progress->slot(index) : nullptr;
        FileScanner scanner(engine_.matcher_, engine_.settings_.chunkSize);
        DirectoryHandle dir;
        std::vector<Task> batch;
        while (queue_.pop(batch)) {
            for (const Task& task : batch) {
                if (cancelled_.load(std::memory_order_relaxed)) break;
                switch (task.kind) {
                    case Task::Kind::List:
                        list(*task.dir);
                        break;
                    case Task::Kind::Scan:
                        scan(*task.entry, scanner, dir, progress);
                        break;
                    case Task::Kind::Part:
                        scanPart(*task.entry, task.part, scanner);
                        break;
                }
            }
        }
    }

    void list(DirNode& dir) {
        std::vector<WalkEntry> listed;
        try {
            listDirectory(
                dir.walked, dir.canonical,
                [&dir](const FileIdentity& id) -> const std::string* {
                    for (const DirNode* up = dir.parent; up != nullptr; up = up->parent) {
                        if (up->identity == id) return &up->walked;
                    }
                    return nullptr;
                },
                dir.identity, listed);
        } catch (const std::exception& e) {
            WalkEntry failed;
            failed.kind = WalkEntry::Kind::Failed;
            failed.walked = dir.walked;
            failed.message = e.what();
            listed.push_back(std::move(failed));
        }
        const bool emptyPattern = engine_.matcher_.size() == 0;
        auto entries = std::make_unique<Entry[]>(listed.size());
        std::vector<Task> files;
        std::vector<Task> dirs;
        for (std::size_t i = 0; i < listed.size(); ++i) {
            WalkEntry& from = listed[i];
            Entry& to = entries[i];
            to.kind = from.kind;
            switch (from.kind) {
                case WalkEntry::Kind::File:
                    to.path = std::move(from.path);
                    if (emptyPattern) {
                        to.state.store(State::Match, std::memory_order_relaxed);
                    } else if (isResultsFile(from, to.path)) {
                        to.state.store(State::WriterScans, std::memory_order_relaxed);
                    } else if (from.type != FileType::Regular) {
                        // FIFOs, devices, sockets: listed, never opened or read.
                        to.state.store(State::NoMatch, std::memory_order_relaxed);
                    } else {
                        files.push_back({Task::Kind::Scan, nullptr, &to, 0});
                    }
                    break;
                case WalkEntry::Kind::Directory:
                    to.dir = std::make_unique<DirNode>();
                    to.dir->walked = std::move(from.walked);
                    to.dir->canonical = std::move(from.path);
                    to.dir->parent = &dir;
                    dirs.push_back({Task::Kind::List, to.dir.get(), nullptr, 0});
                    break;
                case WalkEntry::Kind::Failed:
                    to.subject = std::move(from.walked);
                    to.message = std::move(from.message);
                    break;
            }
        }
        dir.entries = std::move(entries);
        dir.count = listed.size();
        dir.listed.store(true);
        queue_.pushListing(files, dirs);
        published(&dir);
    }

    // By identity, which also catches a hard link to it, or else by name, for
    // listings that give no inode.
    bool isResultsFile(const WalkEntry& listed, const std::string& path) const {
        if (hasResultsIdentity_ && listed.hasIdentity && listed.identity == resultsIdentity_) {
            return true;
        }
        return !resultsPath_.empty() && path == resultsPath_;
    }

    void finish(Entry& entry, State state, const std::error_code& error = {}) {
        if (error) {
            entry.subject = entry.path;
            entry.message = error.message();
        }
        // The last touch of the entry: the writer may free it once it sees this.
        entry.state.store(state);
        published(&entry);
    }

    // Opens the entry's file through the worker's directory handle, kept from
    // one file to the next: files are handed out in listing order, so most
    // come from the directory of the one before.
    std::error_code openEntry(const Entry& entry, DirectoryHandle& dir, InputFile& file) {
        const std::size_t slash = entry.path.find_last_of(kSeparators);
        if (slash == std::string::npos) return file.open(entry.path, InputFile::Mode::NonBlocking);
        const std::string_view parent(entry.path.data(), slash == 0 ? 1 : slash);
        if (!dir.isOpen() || dir.path() != parent) {
            if (dir.open(std::string(parent))) {
                dir.close();
                return file.open(entry.path, InputFile::Mode::NonBlocking);
            }
        }
        return file.openIn(dir, entry.path.c_str() + slash + 1, InputFile::Mode::NonBlocking);
    }

    // Most files fit in one chunk: one read that comes back short answers them
    // without a status query. Only a file that fills the chunk is asked what it
    // is and how large, to confirm it is still a regular file and to split it.
    void scan(Entry& entry, FileScanner& scanner, DirectoryHandle& dir,
              SearchProgress::Slot* progress) {
        InputFile file;
        if (std::error_code error = openEntry(entry, dir, file)) {
            return finish(entry, State::NoMatch, error);
        }
        try {
            const std::optional<ScanResult> result = scanOpened(file, entry, scanner);
            if (!result) return;
            if (progress != nullptr) progress->add(1, result->bytes);
            finish(entry, result->found ? State::Match : State::NoMatch, result->error);
        } catch (const std::exception& e) {
            entry.subject = entry.path;
            entry.message = e.what();
            finish(entry, State::NoMatch);
        }
    }

    // The answer for an open file, or nothing when the entry was handed on:
    // split among workers, or left to the writer.
    std::optional<ScanResult> scanOpened(InputFile& file, Entry& entry, FileScanner& scanner) {
        const std::size_t carry = engine_.matcher_.size() - 1;
        const std::uint64_t first = scanner.chunkSize() - carry;  // matches starting before it
        const ScanResult head = scanner.scan(file, 0, first, 0);
        if (head.found || head.reachedEnd || head.error) return head;
        bool regular = false;
        std::uint64_t size = 0;
        FileIdentity identity;
        if (std::error_code error = file.describe(regular, size, identity)) {
            return ScanResult{false, false, error};
        }
        if (hasResultsIdentity_ && identity == resultsIdentity_) {
            finish(entry, State::WriterScans);
            return std::nullopt;
        }
        if (!regular) return ScanResult{};
        if (engine_.settings_.workers > 1 && size >= engine_.settings_.splitThreshold) {
            split(entry, std::move(file), size, scanner);
            return std::nullopt;
        }
        ScanResult rest = scanner.scan(file, first, FileScanner::kToEnd, size);
        rest.bytes += head.bytes;
        return rest;
    }

    void split(Entry& entry, InputFile file, std::uint64_t size, FileScanner& scanner) {
        const std::uint64_t chunk = engine_.settings_.chunkSize;
        const unsigned workers = engine_.settings_.workers;
        // Several parts per worker even out parts that end early on a match
        // or are slowed by a busy core; whole chunks keep reads aligned.
        std::uint64_t partSize = std::max<std::uint64_t>(size / (workers * 4ull), 4 * chunk);
        partSize = (partSize + chunk - 1) / chunk * chunk;
        auto shared = std::make_unique<SplitScan>();
        shared->size = size;
        shared->partSize = partSize;
        shared->parts = static_cast<std::uint32_t>((size + partSize - 1) / partSize);
        shared->remaining.store(shared->parts);
        entry.split = std::move(shared);
        std::vector<Task> parts;
        for (std::uint32_t part = 1; part < entry.split->parts; ++part) {
            parts.push_back({Task::Kind::Part, nullptr, &entry, part});
        }
        queue_.pushParts(parts);
        scanPart(entry, 0, scanner, &file);
    }

    void scanPart(Entry& entry, std::uint32_t part, FileScanner& scanner,
                  const InputFile* opened = nullptr) {
        SplitScan& shared = *entry.split;
        InputFile own;
        std::error_code openError;
        if (opened == nullptr) {
            openError = own.open(entry.path, InputFile::Mode::NonBlocking);
            opened = &own;
        }
        if (openError) {
            std::lock_guard lock(shared.errorMutex);
            if (!shared.error) shared.error = openError;
        } else if (!shared.found.load(std::memory_order_relaxed)) {
            const std::uint64_t begin = part * shared.partSize;
            // The last part reads on to the end, which may have moved since.
            const std::uint64_t end =
                part + 1 == shared.parts ? FileScanner::kToEnd : begin + shared.partSize;
            ScanResult result;
            try {
                result = scanner.scan(*opened, begin, end, shared.size, &shared.found);
            } catch (const std::exception&) {
                result.error = std::make_error_code(std::errc::not_enough_memory);
            }
            if (result.found) shared.found.store(true);
            if (result.error) {
                std::lock_guard lock(shared.errorMutex);
                if (!shared.error) shared.error = result.error;
            }
        }
        if (shared.remaining.fetch_sub(1) != 1) return;
        const bool found = shared.found.load();
        const std::error_code error = found ? std::error_code() : shared.error;
        entry.split.reset();
        finish(entry, found ? State::Match : State::NoMatch, error);
    }

    const SearchEngine& engine_;
    ResultsWriter& results_;
    FileScanner writerScanner_;
    FileIdentity resultsIdentity_;
    bool hasResultsIdentity_ = false;
    std::string resultsPath_;  // canonical, when it could be resolved
    DirNode root_;
    TaskQueue queue_;
    std::atomic<bool> cancelled_{false};
    // The writer's state, touched only inside kick(), by one thread at a time.
    struct Frame {
        DirNode* dir;
        std::size_t next;
    };
    std::vector<Frame> stack_;
    long long count_ = 0;
    std::error_code error_;
    std::atomic<std::uint64_t> kicks_{0};
    std::atomic<const void*> awaited_{nullptr};  // what the writer waits for
    std::mutex doneMutex_;
    std::condition_variable doneSignal_;
    std::atomic<bool> done_{false};  // set under doneMutex_
    std::vector<std::thread> workers_;
};

SearchEngine::SearchEngine(const Matcher& matcher, Diagnostics& diagnostics, Settings settings)
    : matcher_(matcher), diagnostics_(diagnostics), settings_(settings) {}

SearchEngine::~SearchEngine() = default;

std::error_code SearchEngine::run(const boost::filesystem::path& root, ResultsWriter& results,
                                  long long& count) {
    Run run(*this, results);
    return run.search(root, count);
}
