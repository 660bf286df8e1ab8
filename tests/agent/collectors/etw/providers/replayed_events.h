#pragma once
// Recorded events through the collector's per-event path (header filter, decoding, property
// filter, formatting, aggregation), one at a time, as a session's callback hands them over; what
// reaches the events channel comes back decoded.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/collectors/etw/collector.h"
#include "agent/config/config_fixture.h"
#include "core/value.h"
#include "etw/event.h"
#include "etw/session.h"
#include "json/json.h"
#include "platform/etw/linux/replay_format.h"
#include "platform/etw/linux/tdh_standin.h"
#include "platform/fake/etw/fake_etw.h"
#include "platform/fake/process_info_fake.h"
#include "platform/fake/thread_info_fake.h"

namespace ostrel::agent::collectors::etw::testing {

// The replay lines of tests/fixtures/etw/<name>.
inline std::vector<std::string> FixtureLines(std::string_view name) {
  const char* src = std::getenv("OSTREL_SOURCE_DIR");
  const std::filesystem::path path =
      std::filesystem::path(src ? src : ".") / "tests" / "fixtures" / "etw" / std::string(name);
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "no fixture " << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The `nth` line (from 0) of `lines` recorded for `provider` with `eventID`.
inline std::string LineOf(const std::vector<std::string>& lines, std::string_view provider, int eventID,
                          int nth = 0) {
  for (const auto& line : lines) {
    core::Value v;
    if (json::Decode(line, v)) continue;
    const core::Value* name = v.Find("provider_name");
    const core::Value* id = v.Find("event_id");
    if (name == nullptr || !name->IsString() || name->AsString() != provider) continue;
    if (id == nullptr) continue;
    const int64_t n = id->IsInt() ? id->AsInt() : id->IsUint() ? static_cast<int64_t>(id->AsUint()) : -1;
    if (n != eventID) continue;
    if (nth-- == 0) return line;
  }
  ADD_FAILURE() << "no line " << nth << " of " << provider << " " << eventID;
  return "";
}

// The value at a dotted path of a decoded record ("event.type"), or null when absent.
inline const core::Value* At(const core::Value& record, std::string_view path) {
  const core::Value* cur = &record;
  while (cur != nullptr && !path.empty()) {
    const size_t dot = path.find('.');
    cur = cur->Find(path.substr(0, dot));
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return cur;
}

// The text at `path`, or "" when absent or not a text.
inline std::string TextAt(const core::Value& record, std::string_view path) {
  const core::Value* v = At(record, path);
  return v != nullptr && v->IsString() ? v->AsString() : "";
}

// The JSON text of the value at `path`, or "" when absent.
inline std::string JSONAt(const core::Value& record, std::string_view path) {
  const core::Value* v = At(record, path);
  if (v == nullptr) return "";
  auto text = json::JSONMarshal(*v);
  return text.ok() ? *text : "<" + text.error().Message() + ">";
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

class ReplayedEvents : public config::testing::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    ProcessTrackerOptions options;
    options.AgentID = "agent-1";
    options.Processes = std::make_shared<platform::fake::FakeProcessInfo>();
    options.Threads = std::make_shared<platform::fake::FakeThreadInfo>();
    auto tracker = NewProcessTracker(std::move(options));
    ASSERT_TRUE(tracker.ok()) << tracker.error().Message();
    tracker_ = std::move(*tracker);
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

  // The record `provider` makes of the replay `line`, or nothing when the event is dropped (or
  // folded into an earlier one of the same kind).
  std::optional<core::Value> Process(const Provider& provider, const std::string& line) {
    auto parsed = platform::etw::ParseReplayLine(line);
    EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().Message()) << "\n" << line;
    if (!parsed.ok()) return std::nullopt;
    auto record = platform::etw::EncodeReplayEvent(*parsed);
    EXPECT_TRUE(record.ok()) << line;
    if (!record.ok()) return std::nullopt;
    const ostrel::etw::EventHeader header = ostrel::etw::ConvertHeader((*record)->record.data());
    platform::etw::TdhStandIn::WithRecordF(**record, [&] {
      const ostrel::etw::Event event(header, (*record)->record.data(), *api_, true);
      collector_->processEvent(event, provider);
    });
    auto delivered = events_->TryRecv();
    EXPECT_FALSE(events_->TryRecv()) << "one event gives at most one record";
    if (!delivered) return std::nullopt;
    core::Value v;
    EXPECT_FALSE(json::Decode(delivered->Bytes(), v)) << delivered->Bytes();
    return v;
  }

  std::shared_ptr<aggregator::RawEventChannel> events_ = std::make_shared<aggregator::RawEventChannel>(100);
  std::shared_ptr<platform::fake::FakeEtw> api_ = std::make_shared<platform::fake::FakeEtw>();
  std::unique_ptr<ProcessTracker> tracker_;
  std::unique_ptr<Collector> collector_;
  core::CancelFunc cancel_;
};

}  // namespace ostrel::agent::collectors::etw::testing
