#pragma once

#include <cerrno>
#include <cstddef>
#include <system_error>

namespace trawler {

// How many files a run may hold open, decided once at its start from the
// descriptors the process has free, and what it keeps open by that. With
// many, each thread keeps its directory open from file to file, opens files
// ahead when reads wait, lets a paused listing stay open and splits large
// files among workers (their holder keeps them open for the other parts);
// with few, it gives these up in turn, down to one directory being listed
// and one file being read at a time per thread.
struct DescriptorPlan {
    // The fewest one thread works with: the directory it lists and a file it
    // reads, or the two pieces of a path too long to open whole.
    static constexpr std::size_t kThreadMinimum = 2;

    std::size_t limit = 0;      // the process's limit
    std::size_t perThread = 0;  // what each thread may hold
    std::size_t needed = 0;     // the smallest limit the run works with
    unsigned workers = 0;
    unsigned readThreads = 0;
    bool keepDirectory = false;  // a scanner's directory stays open between files
    bool keepListing = false;    // a listing paused for the budget stays open
    bool split = false;          // large files are scanned in parts by several workers
    std::size_t prefetch = 0;    // files one thread opens ahead of reading them

    bool workable() const { return perThread >= kThreadMinimum; }

    // free: descriptors free at the start, out of limit; perThreadTables:
    // whether each thread has that many of its own, or all share them.
    static DescriptorPlan make(std::size_t limit, std::size_t free, bool perThreadTables,
                               unsigned workers, unsigned readThreads);
};

// Whether an open failed for want of descriptors, the process's or the system's.
// Asked of every open, so the common answers need no virtual call.
inline bool isDescriptorShortage(const std::error_code& error) {
    if (!error) return false;
    if (error.category() == std::generic_category()) {
        return error.value() == EMFILE || error.value() == ENFILE;
    }
    return error == std::errc::too_many_files_open ||
           error == std::errc::too_many_files_open_in_system;
}

}  // namespace trawler
