#include "agent/event/buffer/buffer.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/event/buffer/delivery_test_util.h"
#include "core/log.h"

namespace ostrel::agent::event::buffer {
namespace {

using namespace std::chrono_literals;
using testing::Ev;
using testing::Texts;

struct Running {
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>(100);
  std::shared_ptr<BatchChannel> batches = std::make_shared<BatchChannel>(0);
  std::unique_ptr<Buffer> buffer;
  std::jthread task;

  Running(int maxNumEvents, core::Duration interval) {
    auto b = NewBuffer(Config{
        .Events = events, .Batches = batches, .MaxNumEvents = maxNumEvents, .FlushInterval = interval});
    buffer = std::move(b.value());
    task = std::jthread([this] { buffer->Consume(); });
  }
  BatchRef Next(core::Duration within = 5s) {
    auto r = batches->RecvUntil(core::Clock::now() + within);
    return r.ok() ? *r.value : nullptr;
  }
};

TEST(BufferTest, CountFlushesThenManualFlushOnClose) {
  Running run(3, 1h);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(run.events->Send(Ev("e" + std::to_string(i))), core::SendStatus::kOk);
  run.events->Close();

  struct Want {
    std::string_view reason;
    std::vector<std::string> events;
  } wants[] = {
      {kMaxEventsReached, {"e0", "e1", "e2"}},
      {kMaxEventsReached, {"e3", "e4", "e5"}},
      {kManualFlush, {"e6"}},
  };
  for (const Want& want : wants) {
    BatchRef batch = run.Next();
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(batch->Reason, want.reason);
    EXPECT_EQ(Texts(batch->Events), want.events);
  }
  EXPECT_EQ(run.batches->Recv().status, core::RecvStatus::kClosed);
}

TEST(BufferTest, ANanosecondIntervalStillDeliversEveryEventAndStops) {
  Running run(1000, 5ns);  // "flushinterval: 5" in the configuration
  EXPECT_EQ(run.buffer->GetConfig().FlushInterval, kMinFlushInterval);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(run.events->Send(Ev("e" + std::to_string(i))), core::SendStatus::kOk);
  run.events->Close();
  std::vector<std::string> delivered;
  for (;;) {
    auto r = run.batches->RecvUntil(core::Clock::now() + 5s);
    if (r.status == core::RecvStatus::kClosed) break;
    ASSERT_TRUE(r.ok()) << "the buffer neither handed on a batch nor closed its output";
    for (const std::string& text : Texts((*r.value)->Events)) delivered.push_back(text);
  }
  EXPECT_EQ(delivered, (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4", "e5", "e6"}));
}

TEST(BufferTest, RunsAreCutIntoTheSameBatchesAsSingleEvents) {
  auto runs = std::make_shared<EventRunChannel>(0);
  auto batches = std::make_shared<BatchChannel>(0);
  auto b = NewBuffer(Config{.EventRuns = runs, .Batches = batches, .MaxNumEvents = 3, .FlushInterval = 1h});
  ASSERT_TRUE(b.ok()) << b.error().Message();
  std::jthread task([&] { (*b)->Consume(); });
  // Runs of 2, 5 and 1 events: batch edges fall inside runs and between them.
  std::jthread producer([&] {
    int n = 0;
    for (int size : {2, 5, 1}) {
      EventRun run;
      for (int i = 0; i < size; ++i) run.push_back(Ev("e" + std::to_string(n++)));
      EXPECT_EQ(runs->Send(std::move(run)), core::SendStatus::kOk);
    }
    runs->Close();
  });
  struct Want {
    std::string_view reason;
    std::vector<std::string> events;
  } wants[] = {
      {kMaxEventsReached, {"e0", "e1", "e2"}},
      {kMaxEventsReached, {"e3", "e4", "e5"}},
      {kManualFlush, {"e6", "e7"}},
  };
  for (const Want& want : wants) {
    auto r = batches->RecvUntil(core::Clock::now() + 5s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r.value)->Reason, want.reason);
    EXPECT_EQ(Texts((*r.value)->Events), want.events);
  }
  EXPECT_EQ(batches->Recv().status, core::RecvStatus::kClosed);
}

TEST(BufferTest, IntervalFlushesPendingEventsAndEmptyTicksSendNothing) {
  log::CaptureForTest capture(log::Level::kDebug);
  Running run(250, 10ms);
  ASSERT_EQ(run.events->Send(Ev("lonely")), core::SendStatus::kOk);
  BatchRef batch = run.Next();
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->Reason, kMaxIntervalReached);
  EXPECT_EQ(Texts(batch->Events), std::vector<std::string>{"lonely"});

  // Nothing pending: the next ticks produce no batch, only the debug line.
  EXPECT_EQ(run.Next(50ms), nullptr);
  EXPECT_GE(capture.WithMessage("No event to flush").size(), 2u);
  EXPECT_FALSE(capture.WithMessage("Interval reached").empty());

  run.events->Close();
  EXPECT_EQ(run.batches->Recv().status, core::RecvStatus::kClosed)
      << "closing with nothing pending sends nothing";
  run.task.join();
  EXPECT_EQ(capture.WithMessage("Exiting Buffer").size(), 1u);
  EXPECT_EQ(capture.WithMessage("Flushing buffer").size(), 1u);
}

TEST(BufferTest, CountFlushRestartsTheInterval) {
  constexpr auto kInterval = 300ms;
  Running run(2, kInterval);
  // Take the phase from one interval flush.
  ASSERT_EQ(run.events->Send(Ev("a")), core::SendStatus::kOk);
  ASSERT_NE(run.Next(), nullptr);
  // Half a period later a count flush happens; the following event must then wait a full period
  // from the count flush, not the remaining half of the old one.
  std::this_thread::sleep_for(kInterval / 2);
  ASSERT_EQ(run.events->Send(Ev("b")), core::SendStatus::kOk);
  ASSERT_EQ(run.events->Send(Ev("c")), core::SendStatus::kOk);
  BatchRef counted = run.Next();
  const auto countFlushAt = core::Clock::now();
  ASSERT_NE(counted, nullptr);
  EXPECT_EQ(counted->Reason, kMaxEventsReached);
  ASSERT_EQ(run.events->Send(Ev("d")), core::SendStatus::kOk);
  BatchRef timed = run.Next();
  ASSERT_NE(timed, nullptr);
  EXPECT_EQ(timed->Reason, kMaxIntervalReached);
  EXPECT_GE(core::Clock::now() - countFlushAt, kInterval * 8 / 10);
  run.events->Close();
}

TEST(BufferTest, ValidationAndDefaults) {
  auto events = std::make_shared<EventChannel>(1);
  auto batches = std::make_shared<BatchChannel>(0);
  EXPECT_EQ(NewBuffer(Config{}).error().Message(), "Events channel must be provided");
  EXPECT_EQ(NewBuffer(Config{.Events = events}).error().Message(), "a batches channel must be provided");
  EXPECT_EQ(
      NewBuffer(
          Config{.Events = events, .EventRuns = std::make_shared<EventRunChannel>(0), .Batches = batches})
          .error()
          .Message(),
      "only one of Events and EventRuns may be provided");
  auto b = NewBuffer(Config{.Events = events, .Batches = batches});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b)->GetConfig().MaxNumEvents, 250);
  EXPECT_EQ((*b)->GetConfig().FlushInterval, 5s);
}

}  // namespace
}  // namespace ostrel::agent::event::buffer
