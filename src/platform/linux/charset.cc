#include "platform/charset.h"

#include <iconv.h>

#include <cerrno>

namespace ostrel::platform {

CharsetConversion OpenCharsetConversion(const char* to, const char* from) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  return cd;
}

void CloseCharsetConversion(CharsetConversion conversion) {
  if (conversion) ::iconv_close(static_cast<iconv_t>(conversion));
}

ConvertResult ConvertCharset(CharsetConversion conversion, char** in, size_t* inLeft, char** out,
                             size_t* outLeft) {
  if (::iconv(static_cast<iconv_t>(conversion), in, inLeft, out, outLeft) != static_cast<size_t>(-1)) {
    return ConvertResult::kDone;
  }
  if (errno == E2BIG) return ConvertResult::kOutputFull;
  if (errno == EINVAL) return ConvertResult::kIncomplete;
  return ConvertResult::kInvalid;
}

}  // namespace ostrel::platform
