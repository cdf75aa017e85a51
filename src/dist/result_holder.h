#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "dist/work_item.h"

namespace trawler::dist {

// The writer's store of records that arrived ahead of their turn. Held in
// memory up to a budget; past it, everything held is written out as one
// sorted run to a temporary file beside the output (removed as soon as it is
// created, so nothing is left behind whatever ends the run), and the runs
// are merged with what memory holds as their turn comes. Nothing is dropped.
// Records of one key keep the order they were added in.
class ResultHolder {
  public:
    // directory: where the temporary file goes, made only if a spill is needed.
    ResultHolder(std::size_t budget, std::string directory);
    ~ResultHolder();
    ResultHolder(const ResultHolder&) = delete;
    ResultHolder& operator=(const ResultHolder&) = delete;

    // Throws std::system_error when a spill cannot be written.
    void add(Record record);

    // Hands write, in key order, every held record whose key comes before
    // frontier; every one when frontier is null.
    using Writer = std::function<void(Record&)>;
    void release(const WalkKey* frontier, const Writer& write);

    bool empty() const { return memory_.empty() && runs_.empty(); }
    std::size_t bytesInMemory() const { return bytes_; }
    // How many runs were spilled so far.
    std::size_t spills() const { return spills_; }

  private:
    struct Run {
        std::uint64_t next = 0;  // offset of the next record in the file
        std::uint64_t end = 0;
        std::string buffer;  // read ahead from next
        std::size_t at = 0;  // in buffer
        Record head;         // the run's smallest record not yet released
    };
    void spill();
    void openFile();
    // Loads the run's next record into head; false at its end.
    bool advance(Run& run);
    void readInto(Run& run, std::size_t need);

    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    std::size_t budget_;
    std::string directory_;
    std::multimap<WalkKey, Record> memory_;
    std::size_t bytes_ = 0;
    std::unique_ptr<std::FILE, Closer> file_;
    std::uint64_t fileEnd_ = 0;
    std::vector<std::unique_ptr<Run>> runs_;
    std::size_t spills_ = 0;
};

}  // namespace trawler::dist
