#pragma once
// The decoder: RFC 8259 text into a target of known shape.
//
// Rules beyond plain RFC 8259: escapes are decoded; each byte of invalid UTF-8 and each unpaired
// surrogate escape becomes U+FFFD; nesting deeper than kMaxDecodeDepth fails with "exceeded max
// depth"; syntax errors read "invalid character 'x' <context>" or "unexpected end of JSON input".
// The whole input is checked before anything is stored, so a syntax error leaves the target as it
// was.
//
// Thread-safety: the functions keep no state.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/value.h"

namespace ostrel::json {

inline constexpr int kMaxDecodeDepth = 10000;

// A syntax error, with the byte offset after which it was found.
class SyntaxError : public core::ErrorData {
 public:
  SyntaxError(std::string message, int64_t offset)
      : core::ErrorData(std::move(message), nullptr, std::nullopt), offset_(offset) {}
  int64_t Offset() const { return offset_; }

 private:
  int64_t offset_;
};

// Checks that `data` holds exactly one JSON value (surrounded by optional whitespace).
[[nodiscard]] core::Error Valid(std::string_view data);

// Any JSON value. Integers without fraction or exponent become kInt when they fit in int64, else
// kUint when they fit in uint64, else kDouble; a number beyond the double range fails.
[[nodiscard]] core::Error Decode(std::string_view data, core::Value& out);

// A JSON string; null leaves `out` unchanged; any other kind fails with
// "json: cannot unmarshal <kind> into value of type string".
[[nodiscard]] core::Error Decode(std::string_view data, std::string& out);

// "json: cannot unmarshal <what> into value of type <type>".
core::Error UnmarshalTypeError(std::string_view what, std::string_view type);

}  // namespace ostrel::json
