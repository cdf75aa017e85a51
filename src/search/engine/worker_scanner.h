#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "search/engine/descriptor_plan.h"
#include "search/engine/file_filter.h"
#include "search/engine/listed_tree.h"
#include "search/engine/listing.h"
#include "search/engine/own_results.h"
#include "search/engine/read_pool.h"
#include "search/engine/scheduler.h"
#include "search/engine/test_hooks.h"
#include "search/match/chunk_scanner.h"
#include "search/output/search_progress.h"
#include "search/system/platform.h"

namespace trawler {

// Scans listed files: one worker's scanner, directory handle and progress slot,
// with what they share with the other workers.
class WorkerScanner {
  public:
    struct Shared {
        Scheduler& scheduler;
        const ListedTree& tree;
        const OwnResults& results;
        unsigned workers;
        std::uint64_t splitThreshold;  // files at least this large are split
        ReadPool& reads;               // takes files whose reads wait, if it can
        // What each thread may hold open: its directory, files read ahead,
        // split files.
        const DescriptorPlan& descriptors;
        const TestHooks& hooks;  // set by tests only
        FileFilter* filter;      // null for none
    };

    // listed is the thread's own listing place, if it lists too: files of the
    // directory it holds open are opened there.
    WorkerScanner(const Shared& shared, const Matcher& matcher, std::size_t chunkSize,
                  SearchProgress::Slot* progress, const ListingPlace* listed = nullptr);
    ~WorkerScanner() { releaseHeld(); }
    WorkerScanner(const WorkerScanner&) = delete;
    WorkerScanner& operator=(const WorkerScanner&) = delete;

    // The files of a Scan task, in order.
    void scanFiles(const Scheduler::Task& task);
    // One part of a split file.
    void scanPart(Entry& entry, std::uint32_t part) {
        releaseHeld();
        scanPart(entry, part, nullptr);
    }
    // Files whose opening would wait on the disk, handed over by scanFiles;
    // leaves files empty.
    void readWaiting(std::vector<ListedFile>& files);

  private:
    // How many files on the filter is told of the one it will be asked about.
    static constexpr std::uint32_t kFilterAhead = 8;
    void scan(const ListedFile& listed, InputFile& file, const std::error_code& openError);
    void scanPrefetched();
    bool scanOpened(InputFile& file, const ListedFile& listed, ScanResult& result);
    // Opens the file; when descriptors run short, lets go of what this thread
    // holds and tries again, and if that fails too, stops the run.
    std::error_code open(const ListedFile& listed, InputFile& file, bool cachedOnly);
    std::error_code openEntry(const ListedFile& listed, InputFile& file, bool cachedOnly);
    // Whether the opened file is the results file, by its own identity.
    bool isOwnResults(const InputFile& file) const;
    // A handle open on the listed file's directory, dir_ opened if need be;
    // null if none could be.
    const DirectoryHandle* reachDirectory(const ListedFile& listed);
    // What the filter says of the listed file, from what the listing knows
    // and what the file's directory handle may tell.
    FileFilter::Worker::Answer askFilter(const ListedFile& listed);
    // False, with file untouched, when other workers cannot reach the file.
    bool split(const ListedFile& listed, InputFile& file, std::uint64_t size);
    void scanPart(Entry& entry, std::uint32_t part, const InputFile* opened);
    // Sets the outcome, with a warning about the file if error is set.
    void finish(const ListedFile& listed, EntryState state, const std::error_code& error);
    void publish(Entry& entry, EntryState state);
    // Tells the writer of the outcomes settled quietly so far, if any.
    void tellSettled();
    // Closes the split files no part needs open any more.
    void releaseHeld();

    const Shared& shared_;
    ChunkScanner scanner_;
    std::unique_ptr<FileFilter::Worker> filter_;  // this thread's, if there is a filter
    DirectoryHandle dir_;          // kept from one file to the next: most share a directory
    std::uint64_t dirSerial_ = 0;  // the listed directory dir_ is open on
    std::string dirPath_;          // room for the path dir_ is opened by
    const ListingPlace* listed_;   // the thread's listing place, if any
    bool cachedOpens_ = true;      // whether the system tells opens that would wait
    // Files of the current task whose opening would wait, and those of them
    // opened and asked for, to be read.
    struct Prefetched {
        ListedFile listed;
        InputFile file;
    };
    // Split files this thread opened, held open until every part has opened
    // them too: the others reach them through this thread's descriptors.
    struct Held {
        std::shared_ptr<std::atomic<std::uint32_t>> unopened;
        InputFile file;
    };
    std::vector<Held> held_;
    // While a task's files are scanned, their outcomes are settled quietly and
    // the writer told once (Scheduler::settleQuietly): per file, telling it
    // would cost a full fence and a look at a line the writer keeps writing.
    bool quiet_ = false;
    Entry* quietFirst_ = nullptr;  // the entries settled quietly, not yet told
    Entry* quietLast_ = nullptr;
    std::vector<ListedFile> waiting_;
    std::vector<Prefetched> prefetched_;
    SearchProgress::Slot* progress_;
};

}  // namespace trawler
