#pragma once
// The agent's JSON codec: the entry points.
//
//   core::Result<std::string> text = json::JSONMarshal(record);   // no HTML escaping, no newline
//
// Encoding rules: records (json/layout.h) become objects with their members in declaration order,
// members marked omit-empty left out when empty; empty means false, 0, "", an empty list or map,
// an absent reference, a present reference to something empty, a null or empty core::Value, or a
// record whose members are all empty (marked or not). Maps are written with their keys sorted
// byte-wise; strings as core::AppendJSONString writes them; floats as the shortest text that reads
// back to the same value at their own width. See encoder.h for failures and faults.
//
// Thread-safety: every function may be called from any thread.

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"
#include "json/decoder.h"
#include "json/encoder.h"

namespace ostrel::json {

namespace detail {
// A recycled per-thread buffer for encoding; a nested use (an own form that encodes) gets a fresh
// one. Its contents are stale bytes to be overwritten.
class ScratchBuffer {
 public:
  ScratchBuffer();
  ~ScratchBuffer();
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  OutBuffer& out() { return *out_; }
  std::string& side() { return *side_; }

 private:
  OutBuffer* out_;
  std::string* side_;
  OutBuffer ownOut_;
  std::string ownSide_;
  bool borrowed_;
};
}  // namespace detail

namespace detail {
// Encodes `v` into the scratch buffer's output.
template <class T>
[[nodiscard]] core::Error encodeInto(ScratchBuffer& buf, const T& v, bool escapeHTML) {
  try {
    Encoder e(buf.out(), buf.side(), escapeHTML);
    e.Write(v);
    return {};
  } catch (EncodeFailure& f) {
    return std::move(f.err);
  }
}
}  // namespace detail

// Appends the JSON form of `v` to `out`. On failure `out` is left as it was.
template <class T>
[[nodiscard]] core::Error AppendJSON(std::string& out, const T& v, bool escapeHTML) {
  detail::ScratchBuffer buf;
  if (core::Error err = detail::encodeInto(buf, v, escapeHTML)) return err;
  out.append(buf.out().data(), buf.out().size());
  return {};
}

// One JSON value followed by a newline.
template <class T>
[[nodiscard]] core::Result<std::string> Encode(const T& v, bool escapeHTML) {
  detail::ScratchBuffer buf;
  if (core::Error err = detail::encodeInto(buf, v, escapeHTML)) return err;
  std::string text;
  text.reserve(buf.out().size() + 1);
  text.append(buf.out().data(), buf.out().size());
  text.push_back('\n');
  return text;
}

// The form every part of the agent writes: no HTML escaping, no trailing newline.
template <class T>
[[nodiscard]] core::Result<std::string> JSONMarshal(const T& v) {
  detail::ScratchBuffer buf;
  if (core::Error err = detail::encodeInto(buf, v, false)) return err;
  return std::string(buf.out().view());
}

// Types that read their own JSON form.
template <class T>
concept HasUnmarshalJSON = requires(T& t, std::string_view data) {
  { t.UnmarshalJSON(data) } -> std::same_as<core::Error>;
};

// Decodes into a type with its own JSON reading; the text is checked first, and a missing target
// fails with "json: Unmarshal(nil *<type>)".
template <HasUnmarshalJSON T>
[[nodiscard]] core::Error Decode(std::string_view data, T* target) {
  if (target == nullptr) return core::Error::New("json: Unmarshal(nil *" + TypeName<T>() + ")");
  if (core::Error err = Valid(data)) return err;
  return target->UnmarshalJSON(data);
}

}  // namespace ostrel::json
