#pragma once
// Character sets of tailed files: validating a configured IANA name, detecting the set of a file
// from its first bytes, and decoding to UTF-8.
//
// Thread-safety: the free functions are safe from any thread; a Decoder belongs to one reader.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace ostrel::tail {

// How many leading bytes of a file the detector looks at.
inline constexpr size_t kDetectionSampleSize = 1024;

// Fails when no decoder knows the name: `unknown character set "NAME"`.
[[nodiscard]] core::Error LookupEncoding(const std::string& name);

// True for the names read without conversion ("UTF-8" in any case).
bool IsUTF8(const std::string& name);

// The character set of `sample` (the first bytes of a file), or "UTF-8" when the detection is not
// reliable. The installed detector reports no confidence figure; its answer is taken as reliable
// when the sample starts with a byte-order mark or is not valid UTF-8 (reading it as UTF-8 would
// then garble it), and plain ASCII counts as UTF-8. UTF-16 and UTF-32 are named with the byte
// order their mark shows ("UTF-16LE"), so that decoding may also start past the mark.
std::string DetectEncoding(std::string_view sample);

// Converts one character set to UTF-8, one character per step so that the caller knows which
// source bytes produced each output byte.
class Decoder {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<Decoder>> New(const std::string& name);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  const std::string& Name() const { return name_; }

  enum class Step {
    kOk,         // `consumed` source bytes gave `produced` output bytes (either may be 0 but not both)
    kNeedInput,  // the source ends inside a character: more bytes are needed
  };
  // Converts the first character of [in, in + inSize) into `out` (room for at least
  // kMaxCharOutput bytes). Bytes that form no character become U+FFFD, one source byte each.
  Step Next(const char* in, size_t inSize, char* out, size_t& consumed, size_t& produced);

  static constexpr size_t kMaxCharOutput = 16;

 private:
  Decoder(std::string name, void* cd) : name_(std::move(name)), cd_(cd) {}
  std::string name_;
  void* cd_;  // iconv_t
};

}  // namespace ostrel::tail
