#pragma once
// Reading the events the monitoring components write: the JSON object of a raw event, and members
// by dotted path ("ostrel.agent.cpu_usage"; "@timestamp" is one key).

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

#include "agent/event/raw_event.h"
#include "core/value.h"
#include "json/decoder.h"
#include "support/record_fields.h"

namespace ostrel::agent::collectors::monitoring::test {

inline core::Value Decoded(const event::RawEvent& raw) {
  core::Value v;
  core::Error err = json::Decode(raw.View(), v);
  EXPECT_TRUE(err.Ok()) << err.Message() << " in " << raw.Bytes();
  return v;
}

using ostrel::testing::At;

inline std::string StrAt(const core::Value& root, std::string_view path) {
  const core::Value* v = At(root, path);
  return v != nullptr && v->IsString() ? v->AsString() : "<missing " + std::string(path) + ">";
}

inline double NumberAt(const core::Value& root, std::string_view path) {
  const core::Value* v = At(root, path);
  if (v == nullptr || !v->IsNumber()) {
    ADD_FAILURE() << "no number at " << path;
    return -1;
  }
  if (v->IsInt()) return static_cast<double>(v->AsInt());
  if (v->IsUint()) return static_cast<double>(v->AsUint());
  return v->AsDouble();
}

// The members every self-monitoring event shares.
inline void ExpectMetricEvent(const core::Value& ev, std::string_view action) {
  EXPECT_EQ(StrAt(ev, "event.kind"), "metric");
  EXPECT_EQ(StrAt(ev, "event.action"), action);
  const core::Value* category = At(ev, "event.category");
  const core::Value* type = At(ev, "event.type");
  ASSERT_TRUE(category && type);
  EXPECT_EQ(*category, core::Value(core::Value::List{core::Value("host")}));
  EXPECT_EQ(*type, core::Value(core::Value::List{core::Value("info")}));
  static const std::regex kEventTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z)");
  EXPECT_TRUE(std::regex_match(StrAt(ev, "@timestamp"), kEventTime)) << StrAt(ev, "@timestamp");
}

}  // namespace ostrel::agent::collectors::monitoring::test
