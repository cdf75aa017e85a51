#include "dist/file_system_ids.h"

#include "search/system/platform.h"

namespace trawler::dist {

std::uint64_t FileSystemIds::portable(std::uint64_t device, const std::string& path) {
    if (const auto known = toPortable_.find(device); known != toPortable_.end()) {
        return known->second;
    }
    std::uint64_t id = 0;
    // Unknown for now: sent as it is, and asked again next time.
    if (fileSystemId(path, id)) return device;
    if (id == 0) id = device;  // none offered: the device number, as before
    toPortable_.emplace(device, id);
    toLocal_.emplace(id, device);
    return id;
}

std::optional<std::uint64_t> FileSystemIds::local(std::uint64_t portable, const std::string& path) {
    if (const auto known = toLocal_.find(portable); known != toLocal_.end()) {
        return known->second;
    }
    FileIdentity here;
    if (identify(path, here)) return std::nullopt;
    const std::uint64_t id = this->portable(here.device, path);
    if (id == portable) return here.device;
    // No id here either: the sender's device number, compared as it is.
    if (id == here.device) return portable;
    return std::nullopt;
}

}  // namespace trawler::dist
