#pragma once
// A small JSON reader and writer private to the replay format and its converter. The agent's JSON
// codec lives in src/json; this one exists so that the platform layer depends on nothing but the
// standard library and the header-only parts of src/core.
//
// Objects decode into core::Value maps (keys sorted; a repeated key keeps its last value),
// integers into int64 (or uint64 above its range), other numbers into double.

#include <string>
#include <string_view>

#include "core/result.h"
#include "core/value.h"

namespace ostrel::platform::etw::jsonlite {

core::Result<core::Value> Parse(std::string_view text);

// Appends `s` as a JSON string (quotes, escapes; no HTML escaping).
void AppendString(std::string& out, std::string_view s);
// Appends any value; maps in key order.
void Append(std::string& out, const core::Value& v);

}  // namespace ostrel::platform::etw::jsonlite
