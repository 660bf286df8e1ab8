#include "core/task.h"

#include <gtest/gtest.h>

#include <atomic>

namespace ostrel::core {
namespace {

TEST(TaskTest, CountsDownBeforeTheFaultHandlerRuns) {
  WaitGroup wg;
  wg.Add(1);
  std::atomic<bool> countedDownFirst{false};
  std::string seen;
  {
    std::jthread t = Go(
        &wg,
        [&](std::exception_ptr e) {
          // The handler may itself wait for the group (an orderly stop): it must not deadlock.
          countedDownFirst = wg.WaitFor(std::chrono::seconds(0));
          seen = DescribeException(e);
        },
        [] { throw PanicError("boom"); });
  }
  EXPECT_TRUE(countedDownFirst);
  EXPECT_EQ(seen, "boom");
}

TEST(TaskTest, NormalExitRunsNoHandler) {
  WaitGroup wg;
  wg.Add(1);
  bool handled = false;
  bool ran = false;
  Go(&wg, [&](std::exception_ptr) { handled = true; }, [&] { ran = true; }).join();
  wg.Wait();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(handled);
}

}  // namespace
}  // namespace ostrel::core
