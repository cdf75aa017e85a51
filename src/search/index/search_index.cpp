#include "search/index/search_index.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unordered_set>

namespace trawler {

namespace {
// Larger than any index a tree of millions of files makes: anything bigger
// is not one of ours.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;
}  // namespace

std::string SearchIndex::load(const std::string& canonicalRoot) {
    root_ = canonicalRoot;
    entries_.clear();
    slots_.clear();
    adopted_.clear();
    bytes_ = {};
    if (const std::error_code error = mapped_.open(path_, kMaxFileBytes)) {
        if (error == std::errc::file_too_large) return "not an index (too large)";
        if (error == std::errc::invalid_argument || error == std::errc::io_error)
            return "cannot be read";
        return {};  // none yet, or none this run may read: this run writes it
    }
    bytes_ = mapped_.bytes();
    return adoptBytes(canonicalRoot);
}

std::string SearchIndex::adopt(std::string bytes, const std::string& canonicalRoot) {
    mapped_.close();
    adopted_ = std::move(bytes);
    bytes_ = adopted_;
    return adoptBytes(canonicalRoot);
}

std::string SearchIndex::adoptBytes(const std::string& canonicalRoot) {
    root_ = canonicalRoot;
    IndexHeader header;
    std::string why = decodeIndex(bytes_, header, entries_);
    if (why.empty() && header.root != canonicalRoot) why = "index of another root, " + header.root;
    if (why.empty() && entries_.size() >= (std::size_t{1} << 30))
        why = "not an index (too many entries)";
    if (!why.empty()) {
        entries_.clear();
        bytes_ = {};
        adopted_.clear();
        mapped_.close();
        return why;
    }
    std::size_t size = 16;
    while (size < 2 * entries_.size()) size *= 2;
    slots_.assign(size, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const FileIdentity& id = entries_[i].stamp.identity;
        std::size_t slot = KeyHash{}(Key{id.device, id.inode}) & (size - 1);
        bool twice = false;  // the first of a twice-listed file is kept
        for (; slots_[slot] != 0 && !twice; slot = (slot + 1) & (size - 1)) {
            const FileIdentity& other = entries_[slots_[slot] - 1].stamp.identity;
            twice = other.inode == id.inode && other.device == id.device;
        }
        if (!twice) slots_[slot] = static_cast<std::uint32_t>(i + 1);
    }
    used_ = std::make_unique<std::atomic<bool>[]>(entries_.size());
    return {};
}

void SearchIndex::begin(const PatternSet& patterns, bool buildOnly) {
    grams_.clear();
    gramsUsable_ = !patterns.ignoreCase && !patterns.patterns.empty();
    for (const std::string& pattern : patterns.patterns) {
        grams_.emplace_back(pattern);
        if (!grams_.back().usable()) gramsUsable_ = false;
    }
    buildOnly_ = buildOnly;
    startNs_ = wallClockNs();
}

const IndexEntry* SearchIndex::find(std::uint64_t device, std::uint64_t inode,
                                    std::size_t* at) const {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = KeyHash{}(Key{device, inode}) & mask; slots_[slot] != 0;
         slot = (slot + 1) & mask) {
        const IndexEntry& entry = entries_[slots_[slot] - 1];
        if (entry.stamp.identity.inode == inode && entry.stamp.identity.device == device) {
            if (at != nullptr) *at = slots_[slot] - 1;
            return &entry;
        }
    }
    return nullptr;
}

bool SearchIndex::mayProveAbsent(std::uint64_t device, std::uint64_t inode) const {
    const IndexEntry* entry = find(device, inode, nullptr);
    if (entry == nullptr) return false;
    return buildOnly_ || provesAbsent(*entry);
}

SearchIndex::Verdict SearchIndex::check(const FileStamp& stamp) {
    std::size_t at = 0;
    const IndexEntry* found = find(stamp.identity.device, stamp.identity.inode, &at);
    if (found == nullptr) return Verdict::Unknown;
    const IndexEntry& entry = *found;
    if (!(entry.stamp == stamp)) return Verdict::Unknown;
    used_[at].store(true, std::memory_order_relaxed);
    if (!buildOnly_ && !provesAbsent(entry)) return Verdict::Known;
    skipped_.fetch_add(1, std::memory_order_relaxed);
    return Verdict::Skip;
}

// Absent only if every pattern is.
bool SearchIndex::provesAbsent(const IndexEntry& entry) const {
    if (!gramsUsable_) return false;
    const auto* summary = reinterpret_cast<const unsigned char*>(bytes_.data() + entry.summaryAt);
    return std::all_of(grams_.begin(), grams_.end(), [&](const PatternGrams& grams) {
        return grams.absentFrom(summary, entry.bitsLog2);
    });
}

void SearchIndex::record(const FileStamp& before, const FileStamp& after, SummaryBuilder& summary) {
    // Changed while read, not read to its end, or written too lately to tell
    // a later write in the same tick: not recorded, read again next time.
    if (!(before == after) || !after.regular || summary.seen() != after.size ||
        after.changedNs >= startNs_ - kMarginNs)
        return;
    Recorded recorded{after, 0, {}};
    if (!summary.finish(recorded.summary, recorded.bitsLog2)) return;
    std::lock_guard lock(mutex_);
    // What a recorded file costs in all, its summary and its bookkeeping.
    const std::uint64_t cost = recorded.summary.size() + sizeof(Recorded) + 32;
    if (summaryBytes_ + cost > kMaxSummaryBytes) return;
    summaryBytes_ += cost;
    recorded_.push_back(std::move(recorded));
}

std::error_code SearchIndex::save() {
    std::lock_guard lock(mutex_);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (used_[i].load(std::memory_order_relaxed)) ++kept;
    }
    if (recorded_.empty() && kept == entries_.size() && !entries_.empty()) return {};
    // Each file once, however many links lead to it.
    std::unordered_set<Key, KeyHash> written;
    std::vector<const Recorded*> fresh;
    for (const Recorded& r : recorded_) {
        if (written.insert(Key{r.stamp.identity.device, r.stamp.identity.inode}).second)
            fresh.push_back(&r);
    }
    std::vector<std::size_t> carried;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const FileIdentity& id = entries_[i].stamp.identity;
        if (used_[i].load(std::memory_order_relaxed) &&
            written.insert(Key{id.device, id.inode}).second)
            carried.push_back(i);
    }
    // A name of this run's own beside the index, renamed over it once whole:
    // a reader sees the old index or the new, and of two runs at once the
    // last to finish wins.
    const std::string temporary = path_ + ".tmp" + std::to_string(wallClockNs()) + "-" +
                                  std::to_string(reinterpret_cast<std::uintptr_t>(this));
    std::FILE* out = std::fopen(temporary.c_str(), "wbx");
    if (out == nullptr) return std::error_code(errno, std::generic_category());
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(out, &std::fclose);
    IndexWriter writer(out, IndexHeader{root_, startNs_}, fresh.size() + carried.size());
    for (const Recorded* r : fresh) writer.entry(r->stamp, r->bitsLog2, r->summary);
    for (std::size_t i : carried) {
        const IndexEntry& entry = entries_[i];
        writer.entry(entry.stamp, entry.bitsLog2,
                     bytes_.substr(entry.summaryAt, std::size_t{1} << (entry.bitsLog2 - 3)));
    }
    std::error_code error = writer.finish();
    if (std::fclose(closer.release()) != 0 && !error)
        error = std::error_code(errno, std::generic_category());
    if (!error && std::rename(temporary.c_str(), path_.c_str()) != 0)
        error = std::error_code(errno, std::generic_category());
    if (error) std::remove(temporary.c_str());
    return error;
}

}  // namespace trawler
