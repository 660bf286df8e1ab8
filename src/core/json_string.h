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

// For readers that check JSON text without decoding it.
// The index of the first byte at or after `i` that a JSON string does not carry as it is (a
// control character, a byte of 0x80 or above, a quote or a backslash), or s.size().
size_t SkipPlainJSONBytes(std::string_view s, size_t i);
// The length of the valid UTF-8 sequence starting at s[i] (no overlong forms, surrogates or values
// beyond U+10FFFF), or 0 when the byte starts none.
size_t ValidUTF8Length(std::string_view s, size_t i);

}  // namespace ostrel::core
