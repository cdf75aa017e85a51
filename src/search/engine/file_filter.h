#pragma once

#include <cstdint>
#include <memory>

#include "search/match/chunk_scanner.h"
#include "search/system/platform.h"

namespace trawler {

// What the listing knows of a file before anything is asked of the system.
struct ListedFacts {
    const char* name;      // its name in its directory, or its whole path
    bool wholePath;        // name is a whole path (a root that is a file)
    std::uint64_t device;  // of the directory it was listed in
    std::uint64_t inode;   // from the listing; 0 where it does not tell
    // Open on the directory it was listed in, to ask about it by name there
    // (the handle its opening uses); null where none is held.
    const DirectoryHandle* directory;
};

// Lets the engine leave out files whose answer is already known, and shows
// it the files read anyway. It may only leave out a file that cannot match:
// what is found never depends on it. Each worker thread asks its own
// FileFilter::Worker, so nothing is shared on the way of a file.
class FileFilter {
  public:
    class Worker {
      public:
        virtual ~Worker() = default;

        enum class Answer {
            read,     // read it: nothing known lets it be left out
            skip,     // leave it out, unopened
            askOpen,  // open it and ask skipOpened (leaving out only what this run can read)
        };
        virtual Answer ask(const ListedFacts& listed) = 0;
        // A file this worker is to ask about a few files on, so that what
        // the answer needs may be fetched meanwhile: a hint, on which
        // nothing may depend.
        virtual void upcoming(std::uint64_t device, std::uint64_t inode) {
            (void)device;
            (void)inode;
        }
        // The file, opened after askOpen: whether to leave it out unread.
        virtual bool skipOpened(const InputFile& file) = 0;

        // A file about to be read from its start: what is to see its bytes
        // (null: nothing). The engine reads on to the end after a match if
        // the observer wants the whole file.
        virtual ReadObserver* reading(const InputFile& file, bool shortReadEndsFile) = 0;
        // That file read, as far as result says (not called for a file
        // handed on to be scanned in parts or by the writer).
        virtual void read(const InputFile& file, const ScanResult& result) = 0;

      protected:
        Worker() = default;
        Worker(const Worker&) = default;
        Worker& operator=(const Worker&) = default;
    };

    virtual ~FileFilter() = default;
    // One for each thread of the run that reads files.
    virtual std::unique_ptr<Worker> worker() = 0;
    // After a run that completed, once its results are out: what the filter
    // learnt may be kept (saved) now.
    virtual void finish() = 0;

  protected:
    FileFilter() = default;
    FileFilter(const FileFilter&) = default;
    FileFilter& operator=(const FileFilter&) = default;
};

}  // namespace trawler
