/*
 * Turns walk keys, work items and records into message bytes and back, and estimates what a record
 * holds in memory. Each read function must take fields in exactly the order and widths its write
 * counterpart puts them, since nothing in the bytes names a field. Items and records both begin
 * with their key, through the same pair of key functions.
 */
#include "dist/work_item.h"

#include <algorithm>

namespace trawler::dist {

void writeKey(WireWriter& out, const WalkKey& key) {
    out.u32(static_cast<std::uint32_t>(key.size()));
    for (const std::uint32_t index : key) out.u32(index);
}

WalkKey readKey(WireReader& in) {
    const std::uint32_t size = in.u32();
    WalkKey key;
    // The count comes from the message, so it reserves at most 4096 indices up front; a longer key
    // still grows as its indices are read.
    key.reserve(std::min<std::uint32_t>(size, 4096));
    for (std::uint32_t i = 0; i < size; ++i) key.push_back(in.u32());
    return key;
}

void writeItem(WireWriter& out, const WorkItem& item) {
    writeKey(out, item.key);
    out.text(item.walked);
    out.text(item.canonical);
    out.u32(item.depth);
    out.u8(item.hasParent ? 1 : 0);
    // Written even when hasParent is false, because the reader takes it unconditionally.
    out.u64(item.parentDevice);
    out.u8(item.parentShortReadEndsFile ? 1 : 0);
    // From the nearest ancestor up to the root.
    std::uint32_t count = 0;
    for (const Ancestor* at = item.ancestors.get(); at != nullptr; at = at->parent.get()) ++count;
    out.u32(count);
    for (const Ancestor* at = item.ancestors.get(); at != nullptr; at = at->parent.get()) {
        out.u64(at->identity.device);
        out.u64(at->identity.inode);
        out.text(at->canonical);
    }
}

WorkItem readItem(WireReader& in) {
    WorkItem item;
    item.key = readKey(in);
    item.walked = in.text();
    item.canonical = in.text();
    item.depth = in.u32();
    item.hasParent = in.u8() != 0;
    item.parentDevice = in.u64();
    item.parentShortReadEndsFile = in.u8() != 0;
    const std::uint32_t count = in.u32();
    // Built and then cleared only for its capacity, again capped at 4096.
    std::vector<Ancestor> chain(std::min<std::uint32_t>(count, 4096));
    chain.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        Ancestor ancestor;
        ancestor.identity.device = in.u64();
        ancestor.identity.inode = in.u64();
        ancestor.canonical = in.text();
        chain.push_back(std::move(ancestor));
    }
    // Rebuilt from the root down, so each links to its parent.
    AncestorChain up;
    // For a chain read as c, b, root, the root comes first and gets a null parent, then b links to
    // it and c to b; up ends at c, the nearest.
    for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
        at->parent = up;
        up = std::make_shared<const Ancestor>(std::move(*at));
    }
    item.ancestors = std::move(up);
    return item;
}

void writeRecord(WireWriter& out, const Record& record) {
    writeKey(out, record.key);
    out.u8(static_cast<std::uint8_t>(record.kind));
    out.text(record.text);
    out.text(record.reason);
}

Record readRecord(WireReader& in) {
    Record record;
    record.key = readKey(in);
    const std::uint8_t kind = in.u8();
    // OwnFile is the last kind, value 2, so 3 and above throw; a kind added after it must move
    // this bound.
    if (kind > static_cast<std::uint8_t>(Record::Kind::OwnFile)) throw WireError();
    record.kind = static_cast<Record::Kind>(kind);
    record.text = in.text();
    record.reason = in.text();
    return record;
}

std::size_t heldBytes(const Record& record) {
    // The map node and the strings' own blocks, roughly.
    constexpr std::size_t kOverhead = 128;
    // A key of 3 indices, 20 bytes of text and no reason give 128 + 12 + 20 = 160.
    return kOverhead + record.key.size() * sizeof(std::uint32_t) + record.text.size() +
           record.reason.size();
}

}  // namespace trawler::dist
