#pragma once
// Semantic-version precedence for release versions: "v" MAJOR [. MINOR [. PATCH [-PRERELEASE]
// [+BUILD]]]. A missing minor or patch counts as 0 (and then no pre-release or build may follow);
// numbers have no leading zeros; a pre-release ranks below its release and pre-release identifiers
// compare numerically when both are numbers, byte-wise otherwise, numbers below words; build
// metadata is ignored. An invalid text ranks below every valid version and equal to any other
// invalid text, so a release whose version cannot be read is never taken as newer.
//
// Thread-safety: pure functions.

#include <string_view>

namespace ostrel::agent::install {

bool IsValidVersion(std::string_view version);

// Negative, zero or positive as `a` ranks below, equal to or above `b`.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace ostrel::agent::install
