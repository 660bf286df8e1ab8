// Feeds arbitrary bytes to the decoder. Whatever decodes must encode, and the encoding must decode
// back to the same value; whatever is valid must compact to something still valid.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"

namespace {

double asDouble(const ostrel::core::Value& v) {
  if (v.IsInt()) return static_cast<double>(v.AsInt());
  if (v.IsUint()) return static_cast<double>(v.AsUint());
  return v.AsDouble();
}

// Equal up to the kind of number: a float with an integral value is written without a fraction and
// reads back as an integer.
bool same(const ostrel::core::Value& a, const ostrel::core::Value& b) {
  if (a.IsNumber() && b.IsNumber()) return asDouble(a) == asDouble(b);
  if (a.kind() != b.kind()) return false;
  if (a.IsList()) {
    if (a.AsList().size() != b.AsList().size()) return false;
    for (size_t i = 0; i < a.AsList().size(); ++i) {
      if (!same(a.AsList()[i], b.AsList()[i])) return false;
    }
    return true;
  }
  if (a.IsMap()) {
    if (a.AsMap().size() != b.AsMap().size()) return false;
    for (auto ia = a.AsMap().begin(), ib = b.AsMap().begin(); ia != a.AsMap().end(); ++ia, ++ib) {
      if (ia->first != ib->first || !same(ia->second, ib->second)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;  // NOLINT
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  core::Value value;
  const core::Error decodeErr = json::Decode(text, value);
  if (json::Valid(text).Ok() != decodeErr.Ok() &&
      decodeErr.Message().rfind("json: cannot unmarshal", 0) != 0) {
    std::abort();  // the checker and the decoder disagree on the syntax
  }
  if (decodeErr.Ok()) {
    auto encoded = json::JSONMarshal(value);
    if (!encoded.ok()) std::abort();
    core::Value again;
    if (!json::Decode(*encoded, again).Ok() || !same(again, value)) std::abort();
  }

  std::string s = "unchanged";
  (void)json::Decode(text, s);

  if (json::Valid(text).Ok()) {
    std::string compact;
    if (!json::Compact(compact, text, true).Ok() || !json::Valid(compact).Ok()) std::abort();
  }
  return 0;
}
