#pragma once
// Lenient conversions of decoded property values (ETW properties). A null value, or a null
// pointer, is a missing value.
//
// Thread-safety: the functions keep no state.

#include <cstdint>
#include <string>

#include "core/value.h"

namespace ostrel::agent::utils {

// A string parsed as a signed 64-bit integer with its base taken from the prefix ("0x"/"0X" hex,
// "0o"/"0O" or a leading zero octal, "0b"/"0B" binary, else decimal; "_" between digits allowed
// after a prefix); a signed integer unchanged. Anything else gives 0 with the warning
// "Could not convert value to int" (field "value" for an unparsable string, "type" otherwise);
// a missing value gives 0 silently.
int64_t AsInt(const core::Value& value);
int64_t AsInt(const core::Value* value);

// The same with an unsigned parse and "Could not convert value to uint"; a signed integer is
// reinterpreted.
uint64_t AsUInt(const core::Value& value);
uint64_t AsUInt(const core::Value* value);

// A string unchanged, except "-" which gives ""; a signed integer in decimal. Other present types
// give "" with the warning "Could not convert value to string" (field "type"); missing gives "".
std::string AsString(const core::Value& value);
std::string AsString(const core::Value* value);

// The type name used in the warnings: "null", "bool", "int64", "uint64", "float64", "string",
// "list" or "map".
std::string typeName(const core::Value& value);

}  // namespace ostrel::agent::utils
