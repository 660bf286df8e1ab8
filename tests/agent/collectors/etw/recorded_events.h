#pragma once
// Recorded events (the replay format of docs/etw-replay.md) through one provider record, as the
// collector handles them on a session's processing thread: the header filter before anything is
// decoded, the decoding by the library's own code over the tdh stand-in, the property filter, the
// generic formatting with the provider's formatter, and the serialisation. Only the aggregation is
// left out, so every kept event gives its own record.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/collectors/etw/format_event.h"
#include "agent/event/identity_fixture.h"
#include "core/value.h"
#include "etw/event.h"
#include "json/decoder.h"
#include "json/json.h"
#include "platform/etw/linux/replay_format.h"
#include "platform/etw/linux/tdh_standin.h"
#include "platform/fake/etw/fake_etw.h"
#include "platform/fake/process_info_fake.h"
#include "platform/fake/thread_info_fake.h"

namespace ostrel::agent::collectors::etw::testing {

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

// The lines of tests/fixtures/etw/<name>, blank lines left out.
inline std::vector<std::string> FixtureLines(const std::string& name) {
  const char* src = std::getenv("OSTREL_SOURCE_DIR");
  const std::filesystem::path path =
      std::filesystem::path(src ? src : ".") / "tests" / "fixtures" / "etw" / name;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The recorded event's timestamp: the fixtures give every event its own, so tests name events by it.
inline std::string TimestampOf(std::string_view line) {
  core::Value v;
  if (json::Decode(line, v) || !v.IsMap()) return "";
  const core::Value* t = v.Find("timestamp");
  return t != nullptr && t->IsString() ? t->AsString() : "";
}

inline Handled HandleRecorded(const Provider& provider, std::string_view line, ProcessTracker& tracker) {
  Handled out;
  auto parsed = platform::etw::ParseReplayLine(line);
  if (!parsed.ok()) {
    ADD_FAILURE() << parsed.error().Message() << ": " << line;
    return out;
  }
  auto record = platform::etw::EncodeReplayEvent(*parsed);
  if (!record.ok()) {
    ADD_FAILURE() << record.error().Message() << ": " << line;
    return out;
  }
  const ostrel::etw::EventHeader header = ostrel::etw::ConvertHeader((*record)->record.data());
  if (!provider.ValidateHeader(header)) return out;
  platform::fake::FakeEtw api;
  platform::etw::TdhStandIn::WithRecordF(**record, [&] {
    const ostrel::etw::Event event(header, (*record)->record.data(), api, true);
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

// The member at a dotted path of a decoded record, or nullptr. Property names with dots cannot be
// named, and the fixtures have none.
inline const core::Value* At(const core::Value& root, std::string_view path) {
  const core::Value* v = &root;
  while (v != nullptr) {
    const size_t dot = path.find('.');
    v = v->IsMap() ? v->Find(path.substr(0, dot)) : nullptr;
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return v;
}

inline std::string JSONOf(const core::Value* v) {
  if (v == nullptr) return "<absent>";
  auto text = json::JSONMarshal(*v);
  return text.ok() ? *text : "<" + text.error().Message() + ">";
}

// A path and its expected JSON text; "" when the member must be absent.
using Expectations = std::vector<std::pair<std::string, std::string>>;

inline void Check(const core::Value& record, const Expectations& want, const std::string& context) {
  for (const auto& [path, text] : want) {
    const core::Value* got = At(record, path);
    if (text.empty()) {
      EXPECT_EQ(got, nullptr) << context << ": " << path << " is " << JSONOf(got);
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
  const auto lines = FixtureLines(name);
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

// Fixed identity values and a tracker of its own over scripted process and thread tables.
class RecordedEventsTest : public event::test::IdentityFixture {
 protected:
  void SetUp() override {
    IdentityFixture::SetUp();
    ProcessTrackerOptions options;
    options.AgentID = "agent-1";
    options.Processes = processes_;
    options.Threads = threads_;
    auto created = NewProcessTracker(std::move(options));
    ASSERT_TRUE(created.ok()) << created.error().Message();
    tracker_ = std::move(*created);
  }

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

}  // namespace ostrel::agent::collectors::etw::testing
