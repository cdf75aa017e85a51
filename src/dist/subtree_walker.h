#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dist/scan_pool.h"
#include "dist/work_item.h"
#include "search/engine/own_results.h"
#include "search/match/chunk_scanner.h"
#include "search/match/matcher.h"
#include "search/walk_rules.h"
#include "search/walker.h"

namespace trawler::dist {

// One rank's walk of the directories handed to it: each listed with the
// walk's own rules (DirectoryListing), its files scanned as they are met, and
// every match and warning recorded with its walk key. It goes depth first,
// reading a few directories ahead in each listing, so that the directories
// read ahead and not yet entered can be given away to idle ranks: the
// shallowest first, as they hold the most below them. What it holds is
// bounded by the depth times the read-ahead, never by a directory's size.
class SubtreeWalker {
  public:
    // Not owned; all outlive the walker. Once stop is set (if given), a scan
    // under way gives up: the walk is being abandoned.
    // Files are scanned by threads at once (at least 1, the walk's own).
    SubtreeWalker(const WalkRules& rules, const Matcher& matcher, const OwnResults& own,
                  const std::atomic<bool>* stop = nullptr, unsigned threads = 1);
    ~SubtreeWalker();
    SubtreeWalker(const SubtreeWalker&) = delete;
    SubtreeWalker& operator=(const SubtreeWalker&) = delete;

    // Takes a directory to walk; only while idle.
    void start(WorkItem item);
    bool idle() const { return frames_.empty() && inFlight_.empty(); }

    // A bounded piece of the walk (a few dozen entries, one directory
    // entered or left), appending what it found to records: files met are
    // scanned meanwhile, and their answers come with a later step.
    void step(std::vector<Record>& records);

    // Whether give() would give anything.
    bool canGive() const;
    // Up to half the directories read ahead and not yet entered, from the
    // shallowest listing that has some, the last in walk order first.
    std::vector<WorkItem> give();

    // The smallest key the rest of this walk may give a record at; none once idle.
    std::optional<WalkKey> watermark() const;
    // The directory being walked, the deepest entered (for messages about this rank).
    std::string current() const;

  private:
    struct Frame;
    void enter(WorkItem item);
    void list(Frame& frame, std::vector<Record>& records);
    // Records a file's answer, or hands it to the pool to be scanned.
    void file(WalkEntry& entry, WalkKey key, std::vector<Record>& records);
    // Records the answers of the scans that are done; with wait, of one at least.
    void collect(std::vector<Record>& records, bool wait);

    WalkRules rules_;  // its globs compiled once, for every listing
    const OwnResults& own_;
    ScanPool pool_;
    // Files being scanned, by ticket, and the answers collected.
    struct InFlight {
        WalkKey key;
        std::string path;
    };
    std::map<std::uint64_t, InFlight> inFlight_;
    std::uint64_t nextTicket_ = 0;
    std::vector<ScanPool::Done> done_;
    std::vector<std::unique_ptr<Frame>> frames_;  // from the item handed over down
};

}  // namespace trawler::dist
