#include "agent/utils/filter.h"

#include "core/log.h"

namespace ostrel::agent::utils {

bool valueMatchesCondition(const core::Value& value, const Condition& condition) {
  const std::string* s = value.IsString() ? &value.AsString() : nullptr;
  if (condition.Type == ConditionEquals) return s != nullptr && *s == condition.Value;
  if (s != nullptr) {
    const std::string& v = *s;
    const std::string& c = condition.Value;
    switch (condition.Type) {
      case ConditionContains:
        return v.find(c) != std::string::npos;
      case ConditionStartsWith:
        return v.size() >= c.size() && v.compare(0, c.size(), c) == 0;
      case ConditionEndsWith:
        return v.size() >= c.size() && v.compare(v.size() - c.size(), c.size(), c) == 0;
      default:
        break;
    }
  }
  log::Error().Msg("Unknown match condition or value is not a string");
  return false;
}

bool ValueMatchesFilter(const core::Value& value, const std::vector<ValueFilter>& filters) {
  bool hasInclude = false;
  bool included = false;
  for (const auto& f : filters) {
    for (const auto& c : f.Include) {
      hasInclude = true;
      if (!included && valueMatchesCondition(value, c)) included = true;
    }
  }
  if (hasInclude && !included) return false;
  for (const auto& f : filters) {
    for (const auto& c : f.Exclude) {
      if (valueMatchesCondition(value, c)) return false;
    }
  }
  return true;
}

}  // namespace ostrel::agent::utils
