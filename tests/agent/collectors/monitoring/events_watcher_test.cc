#include "agent/collectors/monitoring/events_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/collectors/monitoring/event_json.h"
#include "core/log.h"
#include "core/task.h"

namespace ostrel::agent::collectors::monitoring::test {
namespace {

using namespace std::chrono_literals;
using event::RawEvent;

// A watcher on its own task between two unbuffered channels, as the lifecycle wires it.
class EventsWatcherTest : public ::testing::Test {
 protected:
  void TearDown() override {
    in_->Close();
    out_->Close();  // releases a watcher blocked on a send nobody takes any more
    if (task_.joinable()) task_.join();
  }

  void StartWatcher(core::Duration threshold, core::Duration secondLength) {
    auto watcher = NewEventsWatcher({.InputEvents = in_,
                                     .OutputEvents = out_,
                                     .NoEventsThreshold = threshold,
                                     .SecondLength = secondLength});
    ASSERT_TRUE(watcher.ok()) << watcher.error().Message();
    std::shared_ptr<EventsWatcher> w = std::move(*watcher);
    wg_.Add();
    task_ = core::Go(&wg_, nullptr, [w] { w->Start(); });
  }

  // The next output, failing the test when none comes within a generous bound.
  RawEvent Next() {
    auto r = out_->RecvUntil(core::Clock::now() + 10s);
    EXPECT_TRUE(r.ok()) << "no output event";
    return r.ok() ? *r.value : RawEvent();
  }

  static int64_t SecondsWithoutEvents(const RawEvent& raw) {
    const core::Value ev = Decoded(raw);
    ExpectMetricEvent(ev, "agent-inactivity");
    const core::Value* v = At(ev, "action.properties.time_without_events");
    EXPECT_TRUE(v != nullptr && v->IsInt()) << raw.Bytes();
    return v != nullptr && v->IsInt() ? v->AsInt() : -1;
  }

  std::shared_ptr<RawEventChannel> in_ = std::make_shared<RawEventChannel>();
  std::shared_ptr<RawEventChannel> out_ = std::make_shared<RawEventChannel>();
  core::WaitGroup wg_;
  std::jthread task_;
};

TEST(NewEventsWatcher, ValidatesChannelsAndFillsDefaults) {
  auto ch = std::make_shared<RawEventChannel>();
  for (const auto& [in, out] :
       {std::pair{ch, std::shared_ptr<RawEventChannel>()}, std::pair{std::shared_ptr<RawEventChannel>(), ch},
        std::pair{std::shared_ptr<RawEventChannel>(), std::shared_ptr<RawEventChannel>()}}) {
    auto w = NewEventsWatcher({.InputEvents = in, .OutputEvents = out});
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().Message(), "events channels are required");
  }
  for (core::Duration unset : {core::Duration::zero(), core::Duration(-5s)}) {
    auto w = NewEventsWatcher({.InputEvents = ch, .OutputEvents = ch, .NoEventsThreshold = unset});
    ASSERT_TRUE(w.ok());
    EXPECT_EQ((*w)->Config().NoEventsThreshold, 30min);
    EXPECT_EQ((*w)->Config().SecondLength, 1s);
  }
  auto w = NewEventsWatcher({.InputEvents = ch, .OutputEvents = ch, .NoEventsThreshold = 90s});
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)->Config().NoEventsThreshold, 90s);
}

// A threshold of five (shortened) seconds: a silent input gives 5, 10, 15.
TEST_F(EventsWatcherTest, SilenceGivesAccumulatedWholeSeconds) {
  StartWatcher(5ms, 1ms);
  EXPECT_EQ(SecondsWithoutEvents(Next()), 5);
  EXPECT_EQ(SecondsWithoutEvents(Next()), 10);
  EXPECT_EQ(SecondsWithoutEvents(Next()), 15);
}

// Seconds are whole: 1.5 seconds of inactivity per threshold report 1, 3, 4.
TEST_F(EventsWatcherTest, ReportsTruncatedSeconds) {
  StartWatcher(3ms, 2ms);
  EXPECT_EQ(SecondsWithoutEvents(Next()), 1);
  EXPECT_EQ(SecondsWithoutEvents(Next()), 3);
  EXPECT_EQ(SecondsWithoutEvents(Next()), 4);
}

TEST_F(EventsWatcherTest, EventPassesUnchangedAndRestartsTheCount) {
  constexpr core::Duration kThreshold = 60ms;
  StartWatcher(kThreshold, 12ms);
  EXPECT_EQ(SecondsWithoutEvents(Next()), 5);
  EXPECT_EQ(SecondsWithoutEvents(Next()), 10);
  const core::TimePoint lastTick = core::Clock::now();

  // Half a threshold into the period: without a restart the next tick would come half a threshold
  // after the event.
  core::Context::Background().WaitUntil(lastTick + kThreshold / 2);
  const core::TimePoint sentAt = core::Clock::now();
  ASSERT_EQ(in_->Send(RawEvent(R"({"event":{"action":"x"}})")), core::SendStatus::kOk);
  EXPECT_EQ(Next(), RawEvent(R"({"event":{"action":"x"}})"));

  EXPECT_EQ(SecondsWithoutEvents(Next()), 5) << "the count starts again from zero";
  EXPECT_GE(core::Clock::now() - sentAt, kThreshold) << "the next inactivity event waits a full threshold";
  EXPECT_EQ(SecondsWithoutEvents(Next()), 10);
}

TEST_F(EventsWatcherTest, ClosingInputEndsWatcherAndLeavesOutputOpen) {
  log::CaptureForTest logs;
  StartWatcher(1h, 0s);
  ASSERT_EQ(in_->Send(RawEvent("a")), core::SendStatus::kOk);
  EXPECT_EQ(Next(), RawEvent("a"));
  in_->Close();
  ASSERT_TRUE(wg_.WaitFor(10s)) << "the watcher did not end";
  EXPECT_FALSE(out_->Closed());
  EXPECT_EQ(logs.WithMessage("Starting Events watcher").size(), 1u);
  EXPECT_EQ(logs.WithMessage("Stopped Events watcher").size(), 1u);
  EXPECT_TRUE(logs.Contains(R"("level":"info")"));
}

}  // namespace
}  // namespace ostrel::agent::collectors::monitoring::test
