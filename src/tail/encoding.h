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

// Converts one character set to UTF-8 a block at a time. UTF-16 in either byte order, the usual
// set of Windows logs, is converted here; every other set through the platform's conversion.
class Decoder {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<Decoder>> New(const std::string& name);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  const std::string& Name() const { return name_; }
  // The bytes of a line feed in this set ("\n" for sets that extend ASCII, "\n\0" for UTF-16LE).
  // Its length is the set's code unit: a line feed starts at a multiple of it.
  const std::string& Newline() const { return newline_; }

  enum class Step {
    kOk,          // the whole source was converted
    kNeedInput,   // the source ends inside a character: more bytes are needed
    kOutputFull,  // the output has no room for the next character
  };
  // Converts [in, in + inSize) into [out, out + outRoom) as far as it goes. A code unit that starts
  // no valid character becomes U+FFFD. `consumed` and `produced` tell how far it went.
  Step Convert(const char* in, size_t inSize, char* out, size_t outRoom, size_t& consumed, size_t& produced);

  // Output room that always fits one more character.
  static constexpr size_t kMaxCharOutput = 16;

 private:
  enum class Native { kNone, kUTF16LE, kUTF16BE };
  Decoder(std::string name, void* cd, Native native, std::string newline)
      : name_(std::move(name)), cd_(cd), native_(native), newline_(std::move(newline)) {}
  Step convertUTF16(const char* in, size_t inSize, char* out, size_t outRoom, size_t& consumed,
                    size_t& produced) const;

  std::string name_;
  void* cd_;  // platform::CharsetConversion; null for the sets converted here
  const Native native_;
  const std::string newline_;
};

}  // namespace ostrel::tail
