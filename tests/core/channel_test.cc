#include "core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/ticker.h"

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, BufferedKeepsOrderAndDrainsAfterClose) {
  Channel<int> ch(3);
  EXPECT_EQ(ch.Send(1), SendStatus::kOk);
  EXPECT_EQ(ch.Send(2), SendStatus::kOk);
  EXPECT_TRUE(ch.TrySend(3));
  int four = 4;
  EXPECT_FALSE(ch.TrySend(std::move(four))) << "full";
  EXPECT_EQ(four, 4) << "a refused offer leaves the value alone";
  ch.Close();
  ch.Close();
  EXPECT_EQ(ch.Send(5), SendStatus::kClosed);
  for (int want : {1, 2, 3}) {
    auto r = ch.Recv();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value, want);
  }
  EXPECT_EQ(ch.Recv().status, RecvStatus::kClosed);
}

TEST(ChannelTest, UnbufferedSendWaitsForReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1)) << "no receiver waiting";
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
  EXPECT_EQ(ch.Send(ctx, 1), SendStatus::kCanceled);
  cancel();
  EXPECT_EQ(ch.Len(), 0u);

  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_EQ(ch.Send(42), SendStatus::kOk);
    sent = true;
  });
  auto r = ch.Recv();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, 42);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(ChannelTest, TrySendSucceedsOnlyWithWaitingReceiver) {
  Channel<int> ch(0);
  std::jthread receiver([&] {
    auto r = ch.Recv();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value, 7);
  });
  // Offer until the receiver is parked; each refused offer loses nothing.
  while (!ch.TrySend(7)) std::this_thread::yield();
}

TEST(ChannelTest, RecvEndsOnDeadlineCancelAndClose) {
  Channel<int> ch(1);
  EXPECT_EQ(ch.RecvUntil(Clock::now() + 2ms).status, RecvStatus::kTimeout);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&] { cancel(); });
  EXPECT_EQ(ch.Recv(ctx).status, RecvStatus::kCanceled);

  std::jthread closer([&] { ch.Close(); });
  EXPECT_EQ(ch.Recv().status, RecvStatus::kClosed);
}

TEST(ChannelTest, RecvManyTakesUpToMaxInOrderAndFreesBlockedSenders) {
  Channel<int> ch(4);
  std::vector<int> got;
  EXPECT_EQ(ch.RecvMany(got, 3, Clock::now() + 2ms), RecvStatus::kTimeout);
  EXPECT_TRUE(got.empty());

  // Two senders fill the channel and block; one call makes room for both.
  std::jthread first([&] {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ch.Send(i), SendStatus::kOk);
  });
  std::jthread second([&] {
    for (int i = 100; i < 105; ++i) EXPECT_EQ(ch.Send(i), SendStatus::kOk);
  });
  while (got.size() < 10) {
    const size_t before = got.size();
    ASSERT_EQ(ch.RecvMany(got, 3, TimePoint::max()), RecvStatus::kValue);
    EXPECT_GE(got.size() - before, 1u);
    EXPECT_LE(got.size() - before, 3u);
  }
  first.join();
  second.join();
  // Each sender's values arrive in the order sent.
  std::vector<int> fromFirst, fromSecond;
  for (int v : got) (v < 100 ? fromFirst : fromSecond).push_back(v);
  EXPECT_EQ(fromFirst, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(fromSecond, (std::vector<int>{100, 101, 102, 103, 104}));

  ASSERT_EQ(ch.Send(9), SendStatus::kOk);
  ch.Close();
  got.clear();
  EXPECT_EQ(ch.RecvMany(got, 0, TimePoint::max()), RecvStatus::kValue) << "drains after close";
  EXPECT_EQ(got, std::vector<int>{9});
  EXPECT_EQ(ch.RecvMany(got, 5, TimePoint::max()), RecvStatus::kClosed);
}

TEST(ChannelTest, ManyProducersManyConsumersLoseNothing) {
  for (size_t capacity : {size_t{0}, size_t{4}}) {
    Channel<int> ch(capacity);
    constexpr int kPerProducer = 2000;
    std::atomic<int64_t> sum{0};
    std::atomic<int> count{0};
    {
      std::vector<std::jthread> consumers;
      for (int c = 0; c < 3; ++c) {
        consumers.emplace_back([&] {
          for (;;) {
            auto r = ch.Recv();
            if (!r.ok()) return;
            sum += *r.value;
            ++count;
          }
        });
      }
      {
        std::vector<std::jthread> producers;
        for (int p = 0; p < 3; ++p) {
          producers.emplace_back([&] {
            for (int i = 1; i <= kPerProducer; ++i) ASSERT_EQ(ch.Send(i), SendStatus::kOk);
          });
        }
      }
      ch.Close();
    }
    EXPECT_EQ(count.load(), 3 * kPerProducer) << "capacity " << capacity;
    EXPECT_EQ(sum.load(), 3LL * kPerProducer * (kPerProducer + 1) / 2);
  }
}

TEST(TickerTest, KeepsPhaseAndResets) {
  Ticker t(10ms);
  const TimePoint first = t.Next();
  t.Advance(first);
  EXPECT_EQ(t.Next(), first + 10ms);
  t.Advance(first + 35ms);  // missed ticks are dropped, phase kept
  EXPECT_EQ(t.Next(), first + 40ms);
  t.Reset(1h);
  EXPECT_GT(t.Next(), Clock::now() + 59min);
  EXPECT_THROW(t.Reset(0ms), std::invalid_argument);

  Ticker fast(1ms);
  EXPECT_TRUE(fast.Wait(Context::Background()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(t.Wait(ctx));
}

TEST(TimerTest, ArmStopFire) {
  Timer t;
  EXPECT_EQ(t.Deadline(), TimePoint::max());
  t.Reset(0ms);
  EXPECT_TRUE(t.Fired());
  t.Stop();
  EXPECT_FALSE(t.Fired());
}

}  // namespace
}  // namespace ostrel::core
