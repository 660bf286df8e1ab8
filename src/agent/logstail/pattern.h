#pragma once
// Path patterns of configured log files: a file path whose elements may hold the wildcards "*"
// (any run of characters within the element), "?" (one character) and "[...]" (a character class:
// single characters and ranges "a-z", negated by a leading "^" or "!"). Wildcards never match the
// path separator, so each element is expanded against one directory listing.
//
// Thread-safety: the functions have no shared state.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace ostrel::agent::logstail {

// The error of a malformed pattern (an unclosed or empty character class).
const core::Error& ErrBadPattern();

// True when `element` holds a wildcard.
bool HasWildcard(std::string_view element);

// Matches one path element against one name; fails with ErrBadPattern for a malformed element.
[[nodiscard]] core::Result<bool> MatchElement(std::string_view pattern, std::string_view name);

// The existing paths that match `pattern`, sorted. Directories are left out: only files can be
// tailed. A pattern without wildcards gives its path when something exists there. Directories
// that cannot be listed contribute nothing.
[[nodiscard]] core::Result<std::vector<std::string>> ExpandPattern(const std::string& pattern);

}  // namespace ostrel::agent::logstail
