#pragma once
// The ETW collector's answers to the aggregator: which of its events may be folded into a repeat
// count, and what makes two of them the same.
//
// Keys name the fields that identify one repeated activity (the same process asking the same
// thing of the same peer); fields that differ between otherwise identical repeats are left out
// (TCP source ports) or folded (UDP ephemeral ports enter as 0).
//
// Thread-safety: stateless; safe from any number of threads.

#include <cstdint>
#include <string>

#include "agent/collectors/aggregator/aggregator.h"

namespace ostrel::agent::collectors::etw {

// What an absent property contributes to a key.
inline constexpr std::string_view kAbsentKeyPart = "<nil>";

class etwEventAggregation : public aggregator::EventAggregation {
 public:
  bool CanBeAggregated(const event::ECSEvent& record) const override;
  // Empty for a provider or code without a rule.
  std::string AggregationKey(const event::ECSEvent& record) const override;
};

// True for the 22 well-known UDP ports a key keeps as they are.
bool IsWellKnownUDPPort(int64_t port);

}  // namespace ostrel::agent::collectors::etw
