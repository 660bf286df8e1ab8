#include "tail/encoding.h"

#include <iconv.h>
#include <uchardet/uchardet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/errorf.h"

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
  iconv_t cd = name.empty() ? reinterpret_cast<iconv_t>(-1) : iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return core::Errorf("unknown character set {}", core::Quote(name));
  iconv_close(cd);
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

core::Result<std::unique_ptr<Decoder>> Decoder::New(const std::string& name) {
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return core::Errorf("unknown character set {}", core::Quote(name));
  return std::unique_ptr<Decoder>(new Decoder(name, cd));
}

Decoder::~Decoder() { iconv_close(static_cast<iconv_t>(cd_)); }

Decoder::Step Decoder::Next(const char* in, size_t inSize, char* out, size_t& consumed, size_t& produced) {
  // Growing the room one byte at a time makes iconv stop after exactly one character: the first
  // room that fits it is filled by it.
  for (size_t room = 1; room <= kMaxCharOutput; ++room) {
    char* inPtr = const_cast<char*>(in);
    size_t inLeft = inSize;
    char* outPtr = out;
    size_t outLeft = room;
    const size_t rc = iconv(static_cast<iconv_t>(cd_), &inPtr, &inLeft, &outPtr, &outLeft);
    consumed = inSize - inLeft;
    produced = room - outLeft;
    if (consumed > 0 || produced > 0) return Step::kOk;
    if (rc != static_cast<size_t>(-1)) return Step::kNeedInput;  // nothing left to convert
    if (errno == E2BIG) continue;
    if (errno == EINVAL) return Step::kNeedInput;
    break;  // EILSEQ, or no room suffices
  }
  std::memcpy(out, "\xEF\xBF\xBD", 3);
  consumed = 1;
  produced = 3;
  return Step::kOk;
}

}  // namespace ostrel::tail
