#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "agent/event/event_pool.h"
#include "agent/event/identity_fixture.h"

namespace ostrel::agent::event::test {
namespace {

class PoolConcurrencyTest : public IdentityFixture {};

// Producers on several threads take, fill and finish records from one pool; every record comes
// out exactly as its producer filled it, and the pool never holds more idle records than were made.
TEST_F(PoolConcurrencyTest, ManyProducersShareOnePool) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  for (EventPool* pool : {static_cast<EventPool*>(nullptr), &Pool()}) {
    EventPool local;
    EventPool& p = pool ? *pool : local;
    std::vector<std::vector<std::string>> outputs(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kPerThread; ++i) {
            Event ev = p.Take();
            ev->Process->Pid = t * kPerThread + i + 1;
            if (i % 2 == 0) ev->Process->Args = {"x"};
            auto raw = ev.ToRawEvent();
            ASSERT_TRUE(raw.ok());
            outputs[t].push_back(raw->Bytes());
          }
        });
      }
    }
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string args = i % 2 == 0 ? R"("args":["x"],)" : "";
        ASSERT_EQ(outputs[t][i], Expand(R"({$A,$H,"process":{)" + args + R"("pid":)" +
                                        std::to_string(t * kPerThread + i + 1) + "}}"));
      }
    }
    EXPECT_LE(p.Idle(), static_cast<size_t>(kThreads));
    EXPECT_GE(p.Idle(), 1U);
  }
}

}  // namespace
}  // namespace ostrel::agent::event::test
