#pragma once

#include <cstdint>
#include <string>

#include "search/file_scanner.h"
#include "search/listed_tree.h"
#include "search/ordered_writer.h"
#include "search/platform.h"
#include "search/scheduler.h"
#include "search/search_progress.h"

// The results file, recognised wherever the walk meets it: by identity, which
// also catches a hard link to it, or else by canonical name, for listings
// that give no inode.
struct OwnResults {
    FileIdentity identity;
    bool hasIdentity = false;
    std::string path;  // canonical, when it could be resolved

    bool is(const FileIdentity& other) const { return hasIdentity && identity == other; }
    bool is(const WalkEntry& listed) const {
        if (listed.hasIdentity && is(listed.identity)) return true;
        return !path.empty() && listed.path == path;
    }
};

// Scans listed files: one worker's scanner, directory handle and progress slot,
// with what they share with the other workers.
class ScanTask {
  public:
    struct Shared {
        Scheduler& scheduler;
        OrderedWriter& writer;
        const OwnResults& results;
        unsigned workers;
        std::uint64_t splitThreshold;  // files at least this large are split
    };

    ScanTask(const Shared& shared, const Matcher& matcher, std::size_t chunkSize,
             SearchProgress::Slot* progress);

    // The files of a Scan task, in order.
    void scanFiles(const Scheduler::Task& task);
    // One part of a split file.
    void scanPart(Entry& entry, std::uint32_t part) { scanPart(entry, part, nullptr); }

  private:
    void scan(Entry& entry);
    bool scanOpened(InputFile& file, Entry& entry, ScanResult& result);
    std::error_code openEntry(const Entry& entry, InputFile& file);
    void split(Entry& entry, InputFile file, std::uint64_t size);
    void scanPart(Entry& entry, std::uint32_t part, const InputFile* opened);
    void finish(Entry& entry, EntryState state, const std::error_code& error = {});

    const Shared& shared_;
    FileScanner scanner_;
    DirectoryHandle dir_;  // kept from one file to the next: most share a directory
    SearchProgress::Slot* progress_;
};
