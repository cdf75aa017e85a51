#pragma once

#include <string>
#include <string_view>
#include <vector>

// A temporary directory tree, removed with everything in it when destroyed.
class TempTree {
  public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    // The canonical absolute path of the root, or of rel below it.
    const std::string& root() const { return root_; }
    std::string path(std::string_view rel) const;

    // Each creates missing parent directories and returns path(rel).
    std::string file(std::string_view rel, std::string_view contents = "");
    std::string dir(std::string_view rel);
    std::string link(std::string_view target, std::string_view rel);
    std::string fifo(std::string_view rel);
    void chmod(std::string_view rel, unsigned mode);

  private:
    std::string root_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view contents);

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string cwd;                  // empty: the test's own working directory
    bool unprivileged = false;        // run as user nobody
    std::vector<std::string> prefix;  // e.g. {"taskset", "-c", "0"}
};

// Runs the built trawler binary with args and waits for it; a run that hangs is
// killed after a minute so a test fails instead of blocking the suite.
RunResult runTrawler(const std::vector<std::string>& args, const RunOptions& options = {});

// The results file's lines for these paths, in order, and the count line.
std::string expectedResults(const std::vector<std::string>& paths);
