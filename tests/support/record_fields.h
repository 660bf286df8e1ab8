#pragma once
// Members of a decoded record (or of a decoded replay line) named by a dotted path such as
// "event.code". Keys with dots in them cannot be named; neither the records nor the recordings
// have any.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "json/json.h"

namespace ostrel::testing {

// The member at `path`, or nullptr when a step is absent or not a map.
inline const core::Value* At(const core::Value& root, std::string_view path) {
  const core::Value* v = &root;
  while (v != nullptr) {
    const size_t dot = path.find('.');
    v = v->Find(path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return v;
}

// The text at `path`, or "" when absent or not a text.
inline std::string TextAt(const core::Value& root, std::string_view path) {
  const core::Value* v = At(root, path);
  return v != nullptr && v->IsString() ? v->AsString() : "";
}

// The integer at `path`, or -1 when absent or not an integer (no field the tests read is negative).
inline int64_t NumberAt(const core::Value& root, std::string_view path) {
  const core::Value* v = At(root, path);
  if (v == nullptr) return -1;
  if (v->IsInt()) return v->AsInt();
  if (v->IsUint()) return static_cast<int64_t>(v->AsUint());
  return -1;
}

// The texts of the list at `path` ("?" for a member that is no text); empty when there is no list.
inline std::vector<std::string> TextsAt(const core::Value& root, std::string_view path) {
  std::vector<std::string> out;
  const core::Value* v = At(root, path);
  if (v == nullptr || !v->IsList()) return out;
  for (const auto& e : v->AsList()) out.push_back(e.IsString() ? e.AsString() : "?");
  return out;
}

// The JSON text of `v` for messages; "<absent>" for nullptr.
inline std::string JSONOf(const core::Value* v) {
  if (v == nullptr) return "<absent>";
  auto text = json::JSONMarshal(*v);
  return text.ok() ? *text : "<" + text.error().Message() + ">";
}

// The JSON text of the member at `path`, or "" when absent.
inline std::string JSONAt(const core::Value& root, std::string_view path) {
  const core::Value* v = At(root, path);
  return v == nullptr ? "" : JSONOf(v);
}

}  // namespace ostrel::testing
