/*
 * Records results and warnings as flags and returns no error, so it ends a run through wantsMore,
 * not a failure.
 */
#include "search/output/first_match.h"

namespace trawler {

std::error_code FirstMatch::result(std::string_view /*path*/) {
    found_ = true;
    return {};
}

void FirstMatch::warning(std::string_view subject, std::string_view reason) {
    warned_ = true;
    diagnostics_.warn(subject, reason);
}

std::error_code FirstMatch::finish(long long /*count*/) { return {}; }

}  // namespace trawler
