#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "search/engine/listed_tree.h"
#include "search/engine/path_set.h"
#include "search/engine/scheduler.h"
#include "search/engine/walk_cursor.h"
#include "search/match/chunk_scanner.h"
#include "search/output/results_sink.h"
#include "search/output/search_progress.h"

namespace trawler {

// Writes results and warnings in exactly the order of the sequential walk, by
// replaying the depth-first walk over the listed tree as far as it is ready,
// and frees each segment once written. It runs on whichever thread publishes
// what it waits for, one thread at a time, so no thread is woken just to write
// a line. The results file, when it lies in the tree, is scanned here at its
// turn, after every line before it is written out.
class OrderedWriter {
  public:
    // finished is called once, by the thread that writes the last line, meets
    // a failure of the sink or is told by the sink to stop. With unique, a
    // path already written is not written or counted again.
    OrderedWriter(ResultsSink& sink, const Matcher& matcher, SearchProgress* progress, bool unique,
                  std::function<void(std::error_code)> finished);
    OrderedWriter(const OrderedWriter&) = delete;
    OrderedWriter& operator=(const OrderedWriter&) = delete;

    // The scheduler is where the writer names what it waits for and frees
    // what it has written; it calls kick when what the writer waits for is
    // published.
    void begin(ListedTree& tree, Scheduler& scheduler);

    // Writes what is ready. A call that arrives while another thread writes
    // makes that thread go round again.
    void kick();

    long long count() const { return count_; }

  private:
    void write();
    std::error_code advance();
    std::error_code writeFile(const ListedFile& listed);
    void setPath(const ListedFile& listed);

    ResultsSink& sink_;
    ChunkScanner scanner_;
    std::string path_;  // the path of the file being written, its room reused
    // The canonical path of the directory of the last file written, built
    // once for all its files, and that directory's serial (0 for none):
    // unique in the run, unlike the address of a directory freed since.
    std::string dirPath_;
    std::uint64_t dirPathOf_ = 0;
    SearchProgress* progress_;
    std::function<void(std::error_code)> finished_;
    ListedTree* tree_ = nullptr;
    // From begin() on; touched only inside kick(), by one thread at a time.
    std::optional<WalkCursor> cursor_;
    long long count_ = 0;
    // With unique, the paths written so far; null without.
    std::unique_ptr<PathSet> written_;
    bool done_ = false;
    std::atomic<std::uint64_t> kicks_{0};
};

}  // namespace trawler
