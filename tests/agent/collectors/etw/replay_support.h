#pragma once
// Recorded events (the replay format of docs/etw-replay.md) through the ETW event path, one at a
// time, as a session's callback hands them over. Two ways through:
//  - HandleRecorded runs one provider record by hand (header filter before anything is decoded, the
//    decoding over the tdh stand-in, the property filter, the generic formatting with the provider's
//    formatter, the serialisation), leaving the aggregation out so that every kept event gives its
//    own record and says where it was dropped otherwise;
//  - ReplayedEvents hands the event to a collector's processEvent (aggregation included) and reads
//    back what reached the events channel.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/collectors/etw/collector.h"
#include "agent/collectors/etw/format_event.h"
#include "agent/config/config_fixture.h"
#include "agent/event/identity_fixture.h"
#include "core/value.h"
#include "etw/event.h"
#include "etw/session.h"
#include "json/decoder.h"
#include "json/json.h"
#include "platform/etw/linux/replay_format.h"
#include "platform/etw/linux/tdh_standin.h"
#include "platform/fake/etw/fake_etw.h"
#include "platform/fake/process_info_fake.h"
#include "platform/fake/thread_info_fake.h"
#include "support/etw_fixtures.h"
#include "support/record_fields.h"

namespace ostrel::agent::collectors::etw::testing {

using ostrel::testing::At;
using ostrel::testing::EtwFixtureLines;
using ostrel::testing::JSONAt;
using ostrel::testing::JSONOf;
using ostrel::testing::NumberAt;
using ostrel::testing::TextAt;
using ostrel::testing::TextsAt;

// The recorded event's timestamp: the fixtures give every event its own, so tests name events by it.
inline std::string TimestampOf(std::string_view line) {
  core::Value v;
  if (json::Decode(line, v) || !v.IsMap()) return "";
  return TextAt(v, "timestamp");
}

// The `nth` line (from 0) of `lines` recorded for `provider` with `eventID`.
inline std::string LineOf(const std::vector<std::string>& lines, std::string_view provider, int eventID,
                          int nth = 0) {
  for (const auto& line : lines) {
    core::Value v;
    if (json::Decode(line, v)) continue;
    if (At(v, "provider_name") == nullptr || TextAt(v, "provider_name") != provider) continue;
    if (NumberAt(v, "event_id") != eventID) continue;
    if (nth-- == 0) return line;
  }
  ADD_FAILURE() << "no line " << nth << " of " << provider << " " << eventID;
  return "";
}

// The event-ID filter block `provider` is enabled with (empty when it has none).
inline std::vector<uint8_t> EnabledFilter(const Provider& provider) {
  platform::fake::FakeEtw fake;
  auto session = ostrel::etw::NewSession(fake, {ostrel::etw::WithName("s")});
  EXPECT_TRUE(session.ok());
  if (!session.ok()) return {};
  EXPECT_TRUE((*session)->AddProvider(provider.GetGUID(), {provider.GetOptions()}).Ok());
  const auto calls = fake.Calls("EnableTraceEx2");
  if (calls.empty() || calls.back().filters.empty()) return {};
  EXPECT_EQ(calls.back().filters.size(), 1u);
  return calls.back().filters[0];
}

// Hands `use` the replay `line` as the event a session delivers, its payload decodable through the
// tdh stand-in while `use` runs. False, with the failure reported, when the line is no replay event.
template <typename F>
bool WithReplayedEvent(std::string_view line, platform::etw::EtwApi& api, F&& use) {
  auto parsed = platform::etw::ParseReplayLine(line);
  if (!parsed.ok()) {
    ADD_FAILURE() << parsed.error().Message() << ": " << line;
    return false;
  }
  auto record = platform::etw::EncodeReplayEvent(*parsed);
  if (!record.ok()) {
    ADD_FAILURE() << record.error().Message() << ": " << line;
    return false;
  }
  const ostrel::etw::EventHeader header = ostrel::etw::ConvertHeader((*record)->record.data());
  platform::etw::TdhStandIn::WithRecordF(**record, [&] {
    const ostrel::etw::Event event(header, (*record)->record.data(), api, true);
    use(event);
  });
  return true;
}

// The replay `line` through `collector`'s processEvent with `provider`.
inline bool ReplayLine(Collector& collector, platform::etw::EtwApi& api, const Provider& provider,
                       std::string_view line) {
  return WithReplayedEvent(line, api,
                           [&](const ostrel::etw::Event& event) { collector.processEvent(event, provider); });
}

// Every record waiting in `events`, decoded.
inline std::vector<core::Value> DrainRecords(aggregator::RawEventChannel& events) {
  std::vector<core::Value> out;
  while (auto raw = events.TryRecv()) {
    core::Value v;
    EXPECT_FALSE(json::Decode(raw->Bytes(), v)) << raw->Bytes();
    out.push_back(std::move(v));
  }
  return out;
}

// ---- One provider record by hand ----

enum class Outcome { kDroppedByHeader, kDroppedByProperties, kKept };

inline const char* OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kDroppedByHeader:
      return "dropped by its header";
    case Outcome::kDroppedByProperties:
      return "dropped by its properties";
    case Outcome::kKept:
      return "kept";
  }
  return "?";
}

struct Handled {
  Outcome outcome = Outcome::kDroppedByHeader;
  bool decoded = false;  // whether the payload was decoded at all
  core::Value record;    // the serialised record, decoded again; kept events only
};

inline Handled HandleRecorded(const Provider& provider, std::string_view line, ProcessTracker& tracker) {
  Handled out;
  platform::fake::FakeEtw api;
  WithReplayedEvent(line, api, [&](const ostrel::etw::Event& event) {
    if (!provider.ValidateHeader(event.Header)) return;
    auto properties = event.EventProperties();
    if (!properties.ok()) {
      ADD_FAILURE() << properties.error().Message() << ": " << line;
      return;
    }
    out.decoded = true;
    if (!provider.ValidateProperties(event, *properties)) {
      out.outcome = Outcome::kDroppedByProperties;
      return;
    }
    event::Event formatted = formatEvent(provider, event, std::move(*properties), tracker);
    auto raw = formatted.ToRawEvent();
    if (!raw.ok()) {
      ADD_FAILURE() << raw.error().Message() << ": " << line;
      return;
    }
    if (core::Error err = json::Decode(raw->View(), out.record)) ADD_FAILURE() << err.Message();
    out.outcome = Outcome::kKept;
  });
  return out;
}

// A path and its expected JSON text; "" when the member must be absent. Members are compared as
// values: the decoded record's objects come back with sorted keys.
using Expectations = std::vector<std::pair<std::string, std::string>>;

inline void Check(const core::Value& record, const Expectations& want, const std::string& context = "") {
  for (const auto& [path, text] : want) {
    const core::Value* got = At(record, path);
    if (text.empty()) {
      EXPECT_EQ(got, nullptr) << context << ": " << path << " is " << JSONOf(got) << " in "
                              << JSONOf(&record);
      continue;
    }
    core::Value expected;
    ASSERT_FALSE(json::Decode(text, expected)) << context << ": bad expectation " << text;
    EXPECT_TRUE(got != nullptr && *got == expected) << context << ": " << path << " is " << JSONOf(got)
                                                    << ", want " << text << "\nin " << JSONOf(&record);
  }
}

// One fixture event: the timestamp naming it, what the provider must do with it, and, when kept,
// what its record must hold.
struct RecordedCase {
  std::string timestamp;
  Outcome outcome;
  Expectations want;
};

// Every event of the fixture `name` through `provider`; each must have its case in `cases` and each
// case its event, so that fixture and table cannot drift apart.
inline void CheckFixture(const Provider& provider, const std::string& name,
                         const std::vector<RecordedCase>& cases, ProcessTracker& tracker) {
  const auto lines = EtwFixtureLines(name);
  ASSERT_FALSE(lines.empty()) << name;
  std::vector<bool> used(cases.size());
  for (const std::string& line : lines) {
    const std::string stamp = TimestampOf(line);
    size_t i = 0;
    while (i < cases.size() && cases[i].timestamp != stamp) ++i;
    if (i == cases.size()) {
      ADD_FAILURE() << name << ": no case for the event at " << stamp;
      continue;
    }
    EXPECT_FALSE(used[i]) << name << ": two events at " << stamp;
    used[i] = true;
    const Handled handled = HandleRecorded(provider, line, tracker);
    const std::string context = name + " " + stamp;
    EXPECT_EQ(handled.outcome, cases[i].outcome)
        << context << " is " << OutcomeName(handled.outcome) << ", want " << OutcomeName(cases[i].outcome);
    if (cases[i].outcome == Outcome::kDroppedByHeader) {
      EXPECT_FALSE(handled.decoded) << context << ": a header drop decodes nothing";
    }
    if (handled.outcome == Outcome::kKept && cases[i].outcome == Outcome::kKept) {
      Check(handled.record, cases[i].want, context);
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(used[i]) << name << ": no event at " << cases[i].timestamp;
  }
}

// A tracker for agent "agent-1" over the given process and thread tables.
inline std::unique_ptr<ProcessTracker> NewTestTracker(ProcessTrackerOptions options) {
  options.AgentID = "agent-1";
  auto created = NewProcessTracker(std::move(options));
  EXPECT_TRUE(created.ok()) << created.error().Message();
  return created.ok() ? std::move(*created) : nullptr;
}

// Fixed identity values and a tracker of its own over scripted process and thread tables; tests
// that need more of the tracker (a clock) say so in TrackerOptions.
class RecordedEventsTest : public event::test::IdentityFixture {
 protected:
  void SetUp() override {
    IdentityFixture::SetUp();
    ProcessTrackerOptions options = TrackerOptions();
    options.Processes = processes_;
    options.Threads = threads_;
    tracker_ = NewTestTracker(std::move(options));
    ASSERT_TRUE(tracker_);
  }

  virtual ProcessTrackerOptions TrackerOptions() { return {}; }

  void CheckFixture(const Provider& provider, const std::string& name,
                    const std::vector<RecordedCase>& cases) {
    testing::CheckFixture(provider, name, cases, *tracker_);
  }

  std::shared_ptr<platform::fake::FakeProcessInfo> processes_ =
      std::make_shared<platform::fake::FakeProcessInfo>();
  std::shared_ptr<platform::fake::FakeThreadInfo> threads_ =
      std::make_shared<platform::fake::FakeThreadInfo>();
  std::unique_ptr<ProcessTracker> tracker_;
};

// ---- Through a collector ----

// A collector over scripted process and thread tables; tests that need more of the tracker (a
// clock) say so in TrackerOptions.
class ReplayedEvents : public config::testing::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    ProcessTrackerOptions options = TrackerOptions();
    options.Processes = processes_;
    options.Threads = threads_;
    tracker_ = NewTestTracker(std::move(options));
    ASSERT_TRUE(tracker_);
    Config c;
    c.Events = events_;
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    cancel_ = cancel;
    c.Context = ctx;
    c.Api = api_;
    c.Tracker = tracker_.get();
    auto built = NewCollector(std::move(c));
    ASSERT_TRUE(built.ok()) << built.error().Message();
    collector_ = std::move(*built);
  }

  void TearDown() override {
    collector_.reset();
    if (cancel_) cancel_();
    ConfigFixture::TearDown();
  }

  virtual ProcessTrackerOptions TrackerOptions() { return {}; }

  // The records `provider` makes of the replay `line`: none when the event is dropped (or folded
  // into an earlier one of the same kind).
  std::vector<core::Value> Deliver(const Provider& provider, std::string_view line) {
    if (!ReplayLine(*collector_, *api_, provider, line)) return {};
    return DrainRecords(*events_);
  }

  // The same for a provider whose event gives at most one record.
  std::optional<core::Value> Process(const Provider& provider, std::string_view line) {
    auto records = Deliver(provider, line);
    EXPECT_LE(records.size(), 1u) << "one event gives at most one record";
    if (records.empty()) return std::nullopt;
    return std::move(records[0]);
  }

  std::shared_ptr<platform::fake::FakeProcessInfo> processes_ =
      std::make_shared<platform::fake::FakeProcessInfo>();
  std::shared_ptr<platform::fake::FakeThreadInfo> threads_ =
      std::make_shared<platform::fake::FakeThreadInfo>();
  std::shared_ptr<aggregator::RawEventChannel> events_ = std::make_shared<aggregator::RawEventChannel>(100);
  std::shared_ptr<platform::fake::FakeEtw> api_ = std::make_shared<platform::fake::FakeEtw>();
  std::unique_ptr<ProcessTracker> tracker_;
  std::unique_ptr<Collector> collector_;
  core::CancelFunc cancel_;
};

}  // namespace ostrel::agent::collectors::etw::testing
