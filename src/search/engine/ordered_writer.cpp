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
    scheduler_ = &scheduler;
    stack_.push_back({&tree.root(), nullptr, 0});
}

void OrderedWriter::kick() {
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
    if (error || stack_.empty()) {
        done_ = true;
        finished_(error);
    }
}

// Whether what is ready; if not, names it as awaited and looks again (see
// Scheduler::await).
template <typename Awaited, typename Ready>
bool OrderedWriter::ready(const Awaited& what, Ready isReady) {
    if (isReady()) return true;
    scheduler_->await(what);
    return isReady();
}

// Writes what is ready; stops at the first thing still pending.
std::error_code OrderedWriter::advance() {
    while (!stack_.empty()) {
        Frame& frame = stack_.back();
        DirNode& dir = *frame.dir;
        if (frame.segment == nullptr) {
            auto first = [&dir] { return ListedTree::first(dir) != nullptr; };
            if (!ready(dir, first)) return {};
            frame.segment = ListedTree::first(dir);
            frame.next = 0;
        }
        if (frame.next == frame.segment->count) {
            Segment* segment = frame.segment;
            // complete is set after the last segment is linked, so once it is
            // seen a missing next means there is none.
            auto more = [segment, &dir] {
                return ListedTree::next(*segment) != nullptr || ListedTree::complete(dir);
            };
            if (!ready(dir, more)) return {};
            Segment* next = ListedTree::next(*segment);
            scheduler_->written(dir);
            if (next == nullptr) {
                // Written through: nothing of it is needed again.
                if (dirPathOf_ == &dir) dirPathOf_ = nullptr;
                stack_.pop_back();
                continue;
            }
            frame.segment = next;
            frame.next = 0;
            continue;
        }
        Entry& entry = frame.segment->entries[frame.next];
        if (entry.kind == WalkEntry::Kind::File &&
            !ready(entry, [&entry] { return entry.state.load() != EntryState::Pending; })) {
            return {};
        }
        ++frame.next;
        switch (entry.kind) {
            case WalkEntry::Kind::Failed:
                sink_.warning(entry.warning->subject, entry.warning->message);
                break;
            case WalkEntry::Kind::Directory:
                stack_.push_back({entry.dir.get(), nullptr, 0});
                break;
            case WalkEntry::Kind::File:
                if (std::error_code error = writeFile({&dir, frame.segment, &entry})) {
                    return error;
                }
                if (!sink_.wantsMore()) {
                    stack_.clear();  // nothing more is written: the run ends here
                    return {};
                }
                break;
        }
    }
    return {};
}

void OrderedWriter::setPath(const ListedFile& listed) {
    if (listed.entry->wholePath) {
        tree_->filePath(listed, path_);
        return;
    }
    if (dirPathOf_ != listed.dir) {
        tree_->directoryPath(*listed.dir, ListedTree::Route::Canonical, dirPath_);
        dirPathOf_ = listed.dir;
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
