#include "platform/thread_priority.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

namespace ostrel::platform {
namespace {

TEST(WindowsThreadPriorityTest, LowersTheCallingThreadOnly) {
  const int before = ::GetThreadPriority(::GetCurrentThread());
  bool ok = false;
  int lowered = THREAD_PRIORITY_ERROR_RETURN;
  std::thread worker([&] {
    ok = LowerCurrentThreadPriority();
    lowered = ::GetThreadPriority(::GetCurrentThread());
  });
  worker.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(lowered, THREAD_PRIORITY_LOWEST);
  EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), before);
}

}  // namespace
}  // namespace ostrel::platform
