#include "search/engine/ordered_writer.h"

#include <string>
#include <utility>

#include "search/engine/descriptor_plan.h"

namespace trawler {

OrderedWriter::OrderedWriter(ResultsSink& sink, const Matcher& matcher, SearchProgress* progress,
                             bool unique, std::function<void(std::error_code)> finished)
    : sink_(sink),
      scanner_(matcher),
      progress_(progress),
      finished_(std::move(finished)),
      written_(unique ? std::make_unique<PathSet>() : nullptr) {}

void OrderedWriter::begin(ListedTree& tree, Scheduler& scheduler) {
    tree_ = &tree;
    cursor_.emplace(scheduler, tree.root());
}

void OrderedWriter::kick() {
    // A nonzero count means a thread is already in the loop below and will see this kick in the
    // count. If two arrive during the first write, before is 3 and handled becomes 2; one more
    // write covers both, and with before then 2 the loop ends.
    if (kicks_.fetch_add(1) != 0) return;
    std::uint64_t handled = 1;
    for (;;) {
        write();
        const std::uint64_t before = kicks_.fetch_sub(handled);
        if (before == handled) return;
        handled = before - handled;
    }
}

void OrderedWriter::write() {
    if (done_) return;
    std::error_code error = advance();
    if (!error) error = sink_.flushIfDue();
    if (error || cursor_->over()) {
        done_ = true;
        finished_(error);
    }
}

// Writes what is ready; stops at the first thing still pending.
std::error_code OrderedWriter::advance() {
    std::error_code error;
    cursor_->advance([this, &error](const ListedFile& listed, std::size_t /*index*/) {
        const Entry& entry = *listed.entry;
        if (entry.kind == WalkEntry::Kind::Failed) {
            sink_.warning(entry.warning->subject, entry.warning->message);
            return true;
        }
        error = writeFile(listed);
        if (error) return false;
        if (!sink_.wantsMore()) {
            cursor_->stop();  // nothing more is written: the run ends here
            return false;
        }
        return true;
    });
    return error;
}

void OrderedWriter::setPath(const ListedFile& listed) {
    if (listed.entry->wholePath) {
        tree_->filePath(listed, path_);
        return;
    }
    if (dirPathOf_ != listed.dir->serial) {
        tree_->directoryPath(*listed.dir, ListedTree::Route::Canonical, dirPath_);
        dirPathOf_ = listed.dir->serial;
    }
    path_.assign(dirPath_);
    appendName(path_,
               std::string_view(entryName(*listed.segment, *listed.entry), listed.entry->nameSize));
}

std::error_code OrderedWriter::writeFile(const ListedFile& listed) {
    Entry& entry = *listed.entry;
    EntryState state = entry.state.load();
    if (state == EntryState::WriterScans) {
        // Its own scan must see every line before it.
        if (std::error_code error = sink_.flush()) return error;
        setPath(listed);
        const ScanResult result = scanner_.scanPath(path_);
        // Too few descriptors stops the run rather than miss the file.
        if (isDescriptorShortage(result.error)) return result.error;
        if (result.error) sink_.warning(path_, result.error.message());
        state = result.found ? EntryState::Match : EntryState::NoMatch;
    } else if (state == EntryState::Match) {
        setPath(listed);
    }
    if (entry.warning) sink_.warning(entry.warning->subject, entry.warning->message);
    if (state != EntryState::Match) return {};
    // Another route to a file already written: in walk order, so the same
    // route is the first at every worker count.
    if (written_ && !written_->insert(path_)) return {};
    ++count_;
    if (progress_ != nullptr) progress_->matched();
    return sink_.result(path_);
}

}  // namespace trawler
