#pragma once
// Value filters that ETW providers apply to decoded event properties.
//
// Thread-safety: the functions keep no state.

#include <string>
#include <vector>

#include "core/value.h"

namespace ostrel::agent::utils {

enum ConditionType : int {
  ConditionEquals = 0,
  ConditionContains = 1,
  ConditionStartsWith = 2,
  ConditionEndsWith = 3,
};

struct Condition {
  std::string Value;
  ConditionType Type = ConditionEquals;
};

struct ValueFilter {
  std::vector<Condition> Include;
  std::vector<Condition> Exclude;
};

// The inclusions of all filters form one list, the exclusions another. False when inclusions
// exist and none matches, or when any exclusion matches; true otherwise (an empty list matches
// everything). Comparisons are byte-wise and case-sensitive; only strings can match.
bool ValueMatchesFilter(const core::Value& value, const std::vector<ValueFilter>& filters);

// One condition. A non-string value never matches: silently for ConditionEquals, with the
// error-level log "Unknown match condition or value is not a string" for the other types and for
// an unknown type.
bool valueMatchesCondition(const core::Value& value, const Condition& condition);

}  // namespace ostrel::agent::utils
