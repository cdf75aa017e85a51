/*
 * Turns records added in any key order into an ordered stream, with a budget on the map that holds
 * them. When add goes over the budget, spill writes the whole map out as one sorted run and starts
 * afresh. release merges the map with the runs, each of which keeps its smallest unreleased record
 * decoded in head. All runs share one file, so spilling and reading back both seek first.
 */
#include "dist/result_holder.h"

#include <algorithm>
#include <cerrno>
#include <random>
#include <utility>

#include "search/system/platform.h"
#include "search/walker.h"

namespace trawler::dist {

namespace {

constexpr std::size_t kReadAhead = std::size_t{64} * 1024;

std::system_error fileError(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

}  // namespace

ResultHolder::ResultHolder(std::size_t budget, std::string directory)
    : budget_(budget), directory_(std::move(directory)) {}

ResultHolder::~ResultHolder() = default;

// The budget is checked after the insert, so the new record spills too: with a budget of 100,
// adding 60 to a held 60 makes 120, and both go to the file.
void ResultHolder::add(Record record) {
    bytes_ += heldBytes(record);
    WalkKey key = record.key;
    memory_.emplace(std::move(key), std::move(record));
    if (bytes_ > budget_) spill();
}

// A name of its own beside the output, created new and removed at once: the
// open file stays usable, and no run leaves it behind.
void ResultHolder::openFile() {
    std::random_device random;
    for (int tries = 0; tries < 16; ++tries) {
        std::string path = directory_;
        appendName(path, ".trawler-held-" + std::to_string(random()) + std::to_string(random()));
        std::FILE* created = nullptr;
        if (std::error_code error = createNewFile(path, created)) {
            if (error == std::errc::file_exists) continue;
            throw std::system_error(error, path);
        }
        std::fclose(created);
        // Opened for reading as well, since runs are read back through this stream; errno is kept
        // because removing the file can change it.
        file_.reset(std::fopen(path.c_str(), "w+b"));
        const int opened = errno;
        (void)removeFile(path);
        if (!file_) throw std::system_error(opened, std::generic_category(), path);
        return;
    }
    throw std::system_error(std::make_error_code(std::errc::file_exists), directory_);
}

void ResultHolder::spill() {
    if (!file_) openFile();
    auto run = std::make_unique<Run>();
    run->next = fileEnd_;
    if (std::fseek(file_.get(), static_cast<long>(fileEnd_), SEEK_SET) != 0) {
        throw fileError("spilling held results");
    }
    WireWriter out;
    for (auto& [key, record] : memory_) {
        WireWriter one;
        writeRecord(one, record);
        out.u32(static_cast<std::uint32_t>(one.size()));
        out.bytes() += one.bytes();
        if (out.size() >= kReadAhead) {
            if (std::fwrite(out.bytes().data(), 1, out.size(), file_.get()) != out.size()) {
                throw fileError("spilling held results");
            }
            fileEnd_ += out.size();
            out.bytes().clear();
        }
    }
    // Flushed before the map is cleared, so that a failed write shows up while the records are
    // still in memory.
    if (std::fwrite(out.bytes().data(), 1, out.size(), file_.get()) != out.size() ||
        std::fflush(file_.get()) != 0) {
        throw fileError("spilling held results");
    }
    fileEnd_ += out.size();
    run->end = fileEnd_;
    memory_.clear();
    bytes_ = 0;
    ++spills_;
    // Loads the first head now, as release compares heads without reading; appending keeps runs_
    // in spill order, which settles ties.
    if (advance(*run)) runs_.push_back(std::move(run));
}

// Drops the consumed bytes, then loads at least need bytes if the run still has them, stopping at
// run.end so as not to read into the next run. The buffer can stay short at the end; advance
// checks for that.
void ResultHolder::readInto(Run& run, std::size_t need) {
    run.buffer.erase(0, run.at);
    run.at = 0;
    if (run.buffer.size() >= need) return;
    const std::uint64_t left = run.end - run.next;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, std::max(need, kReadAhead)));
    const std::size_t had = run.buffer.size();
    run.buffer.resize(had + want);
    if (std::fseek(file_.get(), static_cast<long>(run.next), SEEK_SET) != 0 ||
        std::fread(run.buffer.data() + had, 1, want, file_.get()) != want) {
        throw fileError("reading held results back");
    }
    run.next += want;
}

bool ResultHolder::advance(Run& run) {
    if (run.buffer.size() - run.at < 4) readInto(run, 4);
    if (run.buffer.size() - run.at < 4) return false;
    WireReader sizeReader(std::string_view(run.buffer).substr(run.at, 4));
    const std::uint32_t size = sizeReader.u32();
    // A long record takes a second read: for a size of 100000, a first load of 65536 bytes falls
    // short of the 100004 needed.
    if (run.buffer.size() - run.at < 4 + std::size_t{size}) readInto(run, 4 + std::size_t{size});
    if (run.buffer.size() - run.at < 4 + std::size_t{size}) throw WireError();
    WireReader reader(std::string_view(run.buffer).substr(run.at + 4, size));
    run.head = readRecord(reader);
    run.at += 4 + size;
    return true;
}

void ResultHolder::release(const WalkKey* frontier, const Writer& write) {
    // Strictly before: a record whose key equals the frontier stays held.
    auto due = [frontier](const WalkKey& key) { return frontier == nullptr || key < *frontier; };
    for (;;) {
        // The smallest of memory's first and every run's head; the runs,
        // spilled earlier, go first among equal keys.
        Run* best = nullptr;
        for (const std::unique_ptr<Run>& run : runs_) {
            if (best == nullptr || run->head.key < best->head.key) best = run.get();
        }
        const bool fromMemory =
            !memory_.empty() && (best == nullptr || memory_.begin()->first < best->head.key);
        if (fromMemory) {
            if (!due(memory_.begin()->first)) return;
            auto node = memory_.extract(memory_.begin());
            // Counted before write, which may change the record.
            bytes_ -= heldBytes(node.mapped());
            write(node.mapped());
            continue;
        }
        if (best == nullptr || !due(best->head.key)) return;
        write(best->head);
        if (!advance(*best)) {
            std::erase_if(runs_,
                          [best](const std::unique_ptr<Run>& run) { return run.get() == best; });
        }
    }
}

}  // namespace trawler::dist
