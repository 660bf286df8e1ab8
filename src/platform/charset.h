#pragma once
// Conversion between character sets by name, for log files that are not UTF-8. The calls follow
// iconv's: a conversion keeps its shift state between calls, stops at an incomplete character at the
// end of the input (more is to come) and at an invalid one (the caller decides what stands for it).
//
// Windows binding: the code pages of the system (names mapped to code page numbers, checked with
// IsValidCodePage and GetCPInfoExW; MultiByteToWideChar and WideCharToMultiByte one character at a
// time). Single- and double-byte code pages and UTF-8 are converted, and UTF-16 and UTF-32 (either
// byte order; without one named, from the byte-order mark, else big-endian) by this layer itself;
// code pages with longer characters or shift states (ISO-2022, GB18030) are unknown there.
//
// Thread-safety: one conversion is used by one thread at a time.

#include <cstddef>

namespace ostrel::platform {

using CharsetConversion = void*;

// Null when either character set is unknown.
CharsetConversion OpenCharsetConversion(const char* to, const char* from);
void CloseCharsetConversion(CharsetConversion conversion);

enum class ConvertResult {
  kDone,        // all of the input was converted
  kOutputFull,  // no room for the next character
  kIncomplete,  // the input ends inside a character
  kInvalid,     // *in points at a sequence that is no character of the source set
};

// Converts from *in (*inLeft bytes) to *out (*outLeft bytes of room), advancing all four. With a
// null `in` the shift state is reset and, given `out`, its closing sequence written.
ConvertResult ConvertCharset(CharsetConversion conversion, char** in, size_t* inLeft, char** out,
                             size_t* outLeft);

}  // namespace ostrel::platform
