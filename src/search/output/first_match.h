#pragma once

#include <string_view>
#include <system_error>

#include "search/output/diagnostics.h"
#include "search/output/results_sink.h"

namespace trawler {

// For a run that only asks whether the pattern is anywhere: writes no results,
// and wants no more once one has come, so the run stops there. Warnings still
// go to the diagnostics, and are remembered: a match may have been in what
// could not be read.
class FirstMatch final : public ResultsSink {
  public:
    explicit FirstMatch(Diagnostics& diagnostics) : diagnostics_(diagnostics) {}

    std::error_code result(std::string_view path) override;
    void warning(std::string_view subject, std::string_view reason) override;
    std::error_code finish(long long count) override;
    bool wantsMore() const override { return !found_; }

    bool found() const { return found_; }
    // Whether a path could not be walked or read.
    bool warned() const { return warned_; }

  private:
    Diagnostics& diagnostics_;
    // Only the writer, one thread at a time, touches them.
    bool found_ = false;
    bool warned_ = false;
};

}  // namespace trawler
