#include "platform/thread_priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace ostrel::platform {
namespace {

int nice(pid_t tid) { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); }

TEST(ThreadPriorityTest, LowersTheCallingThreadOnly) {
  const pid_t self = ::gettid();
  const int before = nice(self);
  pid_t lowered = 0;
  bool ok = false;
  std::thread worker([&] {
    lowered = ::gettid();
    ok = LowerCurrentThreadPriority();
    EXPECT_EQ(nice(lowered), 19);
  });
  worker.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(nice(self), before);
}

}  // namespace
}  // namespace ostrel::platform
