#pragma once
// The one JSON string writer of the agent: quote, backslash and control characters escaped
// ("\n", "\r", "\t", else "\u00XX" in lower-case hex), "<", ">" and "&" escaped only when asked
// (\u003c \u003e \u0026), U+2028 and U+2029 always escaped, and each byte that is not part of valid
// UTF-8 replaced by \ufffd. Everything else, DEL and non-ASCII letters included, is copied as is.

#include <string>
#include <string_view>

namespace ostrel::core {

// Appends `s` to `out` as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML);

}  // namespace ostrel::core
