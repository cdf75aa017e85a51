#pragma once

#include <functional>

namespace trawler {

// Ways for tests to reach inside a run. Only the engine's test overload takes
// them; the tool itself never sets them.
struct TestHooks {
    // Called on a worker before each task it runs; for tests that inject failures.
    std::function<void()> beforeTask;
    // Every file is read as if opening it waited on the disk.
    bool opensWait = false;
};

}  // namespace trawler
