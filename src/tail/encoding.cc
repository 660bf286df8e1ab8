#include "tail/encoding.h"

#include <uchardet/uchardet.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/errorf.h"
#include "platform/charset.h"

namespace ostrel::tail {
namespace {

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

bool hasBOM(std::string_view s) {
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  return starts("\xEF\xBB\xBF") || starts("\xFF\xFE") || starts("\xFE\xFF") ||
         starts(std::string_view("\x00\x00\xFE\xFF", 4));
}

// Valid UTF-8, allowing the sample to end inside a character.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return true;
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

core::Error LookupEncoding(const std::string& name) {
  platform::CharsetConversion cd =
      name.empty() ? nullptr : platform::OpenCharsetConversion("UTF-8", name.c_str());
  if (cd == nullptr) return core::Errorf("unknown character set {}", core::Quote(name));
  platform::CloseCharsetConversion(cd);
  return {};
}

bool IsUTF8(const std::string& name) { return upper(name) == "UTF-8"; }

std::string DetectEncoding(std::string_view sample) {
  if (sample.empty()) return "UTF-8";
  uchardet_t ud = uchardet_new();
  if (!ud) return "UTF-8";
  std::string found;
  if (uchardet_handle_data(ud, sample.data(), sample.size()) == 0) {
    uchardet_data_end(ud);
    if (const char* cs = uchardet_get_charset(ud)) found = cs;
  }
  uchardet_delete(ud);
  const std::string name = upper(found);
  if (name.empty() || name == "ASCII" || name == "UTF-8") return "UTF-8";
  // Naming the byte order keeps a decoder started in the middle of the file (after a seek) right.
  if (name == "UTF-16" || name == "UTF-32") {
    const bool le = sample.substr(0, 2) == "\xFF\xFE";
    return name + (le ? "LE" : "BE");
  }
  if (!hasBOM(sample) && validUTF8(sample)) return "UTF-8";
  return found;
}

namespace {

// The bytes the conversion writes for a line feed in `name`: a byte-order mark it may put first is left out
// by encoding one line feed and two and keeping the difference.
std::string encodedNewline(const std::string& name) {
  platform::CharsetConversion cd = platform::OpenCharsetConversion(name.c_str(), "UTF-8");
  if (cd == nullptr) return "\n";
  auto encode = [&](std::string_view text) {
    platform::ConvertCharset(cd, nullptr, nullptr, nullptr, nullptr);
    char out[64];
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char* o = out;
    size_t outLeft = sizeof(out);
    if (platform::ConvertCharset(cd, &in, &inLeft, &o, &outLeft) != platform::ConvertResult::kDone) {
      return std::string();
    }
    platform::ConvertCharset(cd, nullptr, nullptr, &o, &outLeft);  // the closing shift sequence, if any
    return std::string(out, sizeof(out) - outLeft);
  };
  const std::string one = encode("\n");
  const std::string two = encode("\n\n");
  platform::CloseCharsetConversion(cd);
  if (one.empty() || two.size() <= one.size()) return "\n";
  std::string nl = two.substr(one.size());
  return nl.find('\n') == std::string::npos ? std::string("\n") : nl;
}

void putUTF8(char32_t c, char* out, size_t& n) {
  if (c < 0x80) {
    out[n++] = static_cast<char>(c);
  } else if (c < 0x800) {
    out[n++] = static_cast<char>(0xC0 | (c >> 6));
    out[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out[n++] = static_cast<char>(0xE0 | (c >> 12));
    out[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out[n++] = static_cast<char>(0xF0 | (c >> 18));
    out[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[n++] = static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

core::Result<std::unique_ptr<Decoder>> Decoder::New(const std::string& name) {
  const std::string up = upper(name);
  if (up == "UTF-16LE")
    return std::unique_ptr<Decoder>(new Decoder(name, nullptr, Native::kUTF16LE, {"\n\0", 2}));
  if (up == "UTF-16BE")
    return std::unique_ptr<Decoder>(new Decoder(name, nullptr, Native::kUTF16BE, {"\0\n", 2}));
  platform::CharsetConversion cd = platform::OpenCharsetConversion("UTF-8", name.c_str());
  if (cd == nullptr) return core::Errorf("unknown character set {}", core::Quote(name));
  return std::unique_ptr<Decoder>(new Decoder(name, cd, Native::kNone, encodedNewline(name)));
}

Decoder::~Decoder() {
  if (cd_) platform::CloseCharsetConversion(cd_);
}

Decoder::Step Decoder::convertUTF16(const char* in, size_t inSize, char* out, size_t outRoom,
                                    size_t& consumed, size_t& produced) const {
  const auto* s = reinterpret_cast<const unsigned char*>(in);
  const bool le = native_ == Native::kUTF16LE;
  auto unit = [&](size_t i) -> char32_t {
    return le ? static_cast<char32_t>(s[i] | (s[i + 1] << 8)) : static_cast<char32_t>((s[i] << 8) | s[i + 1]);
  };
  size_t i = 0;
  size_t n = 0;
  Step step = Step::kOk;
  // Four ASCII units at a time: eight source bytes whose high bytes are 0 and low bytes below 0x80.
  const uint64_t nonASCII = le ? 0xFF80FF80FF80FF80ull : 0x80FF80FF80FF80FFull;
  const size_t lowByte = le ? 0 : 1;
  for (;;) {
#if defined(__SSE2__)
    // Sixteen ASCII units at a time, the bulk of most logs: pack the units' low bytes.
    while (i + 32 <= inSize && n + 16 <= outRoom) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
      if (!le) {
        a = _mm_or_si128(_mm_slli_epi16(a, 8), _mm_srli_epi16(a, 8));
        b = _mm_or_si128(_mm_slli_epi16(b, 8), _mm_srli_epi16(b, 8));
      }
      const __m128i high = _mm_and_si128(_mm_or_si128(a, b), _mm_set1_epi16(static_cast<short>(0xFF80)));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(high, _mm_setzero_si128())) != 0xFFFF) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), _mm_packus_epi16(a, b));
      i += 32;
      n += 16;
    }
#endif
    while (std::endian::native == std::endian::little && i + 8 <= inSize && n + 4 <= outRoom) {
      uint64_t block;
      std::memcpy(&block, s + i, 8);
      if ((block & nonASCII) != 0) break;
      out[n] = static_cast<char>(s[i + lowByte]);
      out[n + 1] = static_cast<char>(s[i + 2 + lowByte]);
      out[n + 2] = static_cast<char>(s[i + 4 + lowByte]);
      out[n + 3] = static_cast<char>(s[i + 6 + lowByte]);
      i += 8;
      n += 4;
    }
    if (i >= inSize) break;
    // The common case first: a run of ASCII, one byte out per unit.
    if (i + 1 < inSize && n < outRoom) {
      const char32_t u = unit(i);
      if (u < 0x80) {
        out[n++] = static_cast<char>(u);
        i += 2;
        continue;
      }
    }
    if (i + 1 >= inSize) {
      step = Step::kNeedInput;
      break;
    }
    if (outRoom - n < 4) {
      step = Step::kOutputFull;
      break;
    }
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= inSize) {
        step = Step::kNeedInput;
        break;
      }
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        putUTF8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), out, n);
        i += 4;
        continue;
      }
      putUTF8(0xFFFD, out, n);  // a high surrogate without its low half
      i += 2;
      continue;
    }
    putUTF8(u >= 0xDC00 && u <= 0xDFFF ? char32_t{0xFFFD} : u, out, n);
    i += 2;
  }
  consumed = i;
  produced = n;
  return step;
}

Decoder::Step Decoder::Convert(const char* in, size_t inSize, char* out, size_t outRoom, size_t& consumed,
                               size_t& produced) {
  if (native_ != Native::kNone) return convertUTF16(in, inSize, out, outRoom, consumed, produced);
  consumed = 0;
  produced = 0;
  while (consumed < inSize) {
    char* inPtr = const_cast<char*>(in + consumed);
    size_t inLeft = inSize - consumed;
    char* outPtr = out + produced;
    size_t outLeft = outRoom - produced;
    const platform::ConvertResult rc = platform::ConvertCharset(cd_, &inPtr, &inLeft, &outPtr, &outLeft);
    consumed = inSize - inLeft;
    produced = outRoom - outLeft;
    if (rc == platform::ConvertResult::kDone) return Step::kOk;
    if (rc == platform::ConvertResult::kOutputFull) return Step::kOutputFull;
    if (rc == platform::ConvertResult::kIncomplete) return Step::kNeedInput;
    // An invalid sequence: the code unit that starts no character becomes U+FFFD, and conversion goes on.
    if (outRoom - produced < 3) return Step::kOutputFull;
    std::memcpy(out + produced, "\xEF\xBF\xBD", 3);
    produced += 3;
    consumed = std::min(inSize, consumed + newline_.size());
  }
  return Step::kOk;
}

}  // namespace ostrel::tail
