#pragma once
// UTF-8 <-> UTF-16 for the names and texts that cross the tracing calls.

#include <string>
#include <string_view>

#include "core/result.h"

namespace ostrel::etw {

// Zero-terminated UTF-16 (the terminator is part of the returned string's size() + 1, as with any
// std::u16string). Fails with "invalid argument" when `text` holds a zero character, since the
// name would be cut there. Invalid UTF-8 sequences become U+FFFD.
core::Result<std::u16string> ToUtf16(std::string_view text);

// Decodes the UTF-8 sequence at s[i] and advances i past it. An invalid sequence (overlong, a
// surrogate, beyond U+10FFFF, cut short) yields U+FFFD and advances one byte.
char32_t DecodeUtf8(std::string_view s, size_t& i);

// Appends the UTF-16 text up to its zero terminator (or `maxUnits`) as UTF-8; unpaired surrogates
// become U+FFFD.
// The number of UTF-8 bytes AppendUtf8 writes for the same text.
size_t Utf8Length(const char16_t* text, size_t maxUnits = static_cast<size_t>(-1));
void AppendUtf8(std::string& out, const char16_t* text, size_t maxUnits = static_cast<size_t>(-1));
std::string ToUtf8(const char16_t* text);

}  // namespace ostrel::etw
