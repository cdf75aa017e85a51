#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "search/engine/search_engine.h"
#include "search/output/diagnostics.h"
#include "search/output/results_file.h"
#include "test_support.h"

namespace trawler {

// What a run wrote: its results file's paths and its messages.
struct EngineAnswer {
    std::vector<std::string> paths;  // in the order written
    std::string messages;
};

// The engine's answer to request (its sink is set here), its results written
// to output and read back whole, with the count of the lines they hold.
inline EngineAnswer engineAnswer(SearchRequest request, const std::string& output) {
    std::ostringstream messages;
    Diagnostics diagnostics(messages);
    ResultsFile results(diagnostics);
    EXPECT_FALSE(results.open(output));
    request.sink = &results;
    SearchEngine engine(std::move(request));
    EXPECT_FALSE(engine.run());
    EXPECT_FALSE(results.close());
    return {resultPaths(output), messages.str()};
}

}  // namespace trawler
