#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace trawler::dist {

// Device numbers as they pass between ranks. A device number is one
// machine's own: ranks on other nodes may give one file system different
// ones. What a rank sends is the file system's id, alike on every node that
// mounts it, where the platform gives one, and otherwise the device number
// as before; what it receives it turns back into its own device numbers.
// Each file system is asked once.
class FileSystemIds {
  public:
    // What to send for a device of this machine; path lies on it.
    std::uint64_t portable(std::uint64_t device, const std::string& path);
    // This machine's device for a number received; path lies on it. None
    // when path lies here on another file system (replaced since) or cannot
    // be reached: nothing here has that device then.
    std::optional<std::uint64_t> local(std::uint64_t portable, const std::string& path);

  private:
    std::unordered_map<std::uint64_t, std::uint64_t> toPortable_;
    std::unordered_map<std::uint64_t, std::uint64_t> toLocal_;
};

}  // namespace trawler::dist
