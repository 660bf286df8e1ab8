#include "core/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/wait_group.h"

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesToDescendantsOnly) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  auto [sibling, cancelSibling] = WithCancel(parent);

  cancelChild();
  EXPECT_TRUE(Is(child.Err(), Canceled()));
  EXPECT_TRUE(grandchild.IsDone());
  EXPECT_FALSE(parent.IsDone());
  EXPECT_FALSE(sibling.IsDone());

  cancelParent();
  EXPECT_TRUE(sibling.IsDone());
  EXPECT_EQ(sibling.Err().Message(), "context canceled");
  cancelParent();  // idempotent
  cancelGrandchild();
  cancelSibling();
}

TEST(ContextTest, DeadlineEndsContextAndIsInherited) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1ms);
  auto [child, cancelChild] = WithTimeout(ctx, 1h);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_TRUE(child.WaitFor(1h));  // returns at the inherited deadline
  EXPECT_TRUE(Is(child.Err(), DeadlineExceeded()));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  cancel();
  cancelChild();
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread t([&] { cancel(); });
  ctx.Wait();
  EXPECT_TRUE(ctx.IsDone());
}

TEST(ContextTest, OnDoneRunsOnceAndAtOnceWhenAlreadyDone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  ctx.OnDone([&] { ++calls; });
  uint64_t removed = ctx.OnDone([&] { calls += 100; });
  ctx.RemoveOnDone(removed);
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(ContextTest, AbsentContextIsReportedAndActsAsBackground) {
  Context none;
  EXPECT_FALSE(none.Valid());
  EXPECT_FALSE(none.IsDone());
  EXPECT_FALSE(none.WaitFor(1ms));
  auto [child, cancel] = WithCancel(none);
  EXPECT_FALSE(child.IsDone());
  cancel();
  EXPECT_TRUE(child.IsDone());
}

TEST(WaitGroupTest, WaitsForAllAndTimesOut) {
  WaitGroup wg;
  wg.Add(2);
  EXPECT_FALSE(wg.WaitFor(1ms));
  std::jthread a([&] { wg.Done(); });
  std::jthread b([&] { wg.Done(); });
  wg.Wait();
  EXPECT_TRUE(wg.WaitFor(0ms));
  EXPECT_THROW(wg.Done(), std::logic_error);
}

}  // namespace
}  // namespace ostrel::core
