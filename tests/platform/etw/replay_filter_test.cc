// A replayed session delivers what a live one would: only the events its enabled providers pass.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "etw/options.h"
#include "etw/session.h"
#include "platform/etw/linux/replay_etw.h"
#include "support/eventually.h"

namespace ostrel::platform::etw {
namespace {

namespace oe = ostrel::etw;

constexpr char kP[] = "{5770385F-C22A-43E0-BF4C-06F5698FFBD9}";
constexpr char kQ[] = "{54849625-5478-4994-A5BA-3E3B0328C30D}";

std::string line(const char* session, const char* guid, int id, int level, const char* keywords, int pid) {
  return std::string(R"({"session":")") + session + R"(","provider_guid":")" + guid + R"(","event_id":)" +
         std::to_string(id) + R"(,"level":)" + std::to_string(level) + R"(,"keywords":")" + keywords +
         R"(","process_id":)" + std::to_string(pid) +
         R"(,"timestamp":"2024-01-01T00:00:00Z","properties":{}})" + "\n";
}

// Runs `session` until everything recorded for `name` was handed out; returns the delivered PIDs.
std::vector<uint32_t> deliveredPids(ReplayEtw& api, oe::Session& session, const char* name) {
  std::mutex mu;
  std::vector<uint32_t> pids;
  std::thread t([&] {
    EXPECT_TRUE(session
                    .Process([&](const oe::Event& e) {
                      std::lock_guard lock(mu);
                      pids.push_back(e.Header.ProcessID);
                    })
                    .Ok());
  });
  EXPECT_TRUE(testing::Eventually([&] { return api.Pending(name) == 0; }));
  EXPECT_TRUE(session.Close().Ok());
  t.join();
  return pids;
}

TEST(ReplayFilterConcurrencyTest, CreatedSessionsDeliverOnlyWhatTheirProvidersPass) {
  const std::string text = line("S", kP, 1, 4, "0x10", 1) +  // passes
                           line("S", kP, 2, 4, "0x10", 2) +  // event ID not in the filter
                           line("S", kP, 3, 5, "0x10", 3) +  // above the enabled level
                           line("S", kP, 3, 4, "0x20", 4) +  // no keyword in common
                           line("S", kP, 3, 4, "0x0", 5) +   // no keywords: passes
                           line("S", kP, 1, 0, "0x30", 6) +  // log-always level: passes
                           line("S", kQ, 1, 4, "0x10", 7) +  // provider not enabled
                           line("C", kQ, 9, 4, "0x10", 8);   // consumed session: delivered
  auto replay = ReplayEtw::FromText(text, "recorded");
  ASSERT_TRUE(replay.ok()) << replay.error().Message();
  auto& api = **replay;

  auto s = oe::NewSession(api, {oe::WithName("S")});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->AddProvider(*oe::ParseGuid(kP), {oe::WithLevel(4), oe::WithMatchKeywords(0x10, 0),
                                                     oe::WithFilter(oe::NewEventIdFilter({1, 3}, true))})
                  .Ok());
  EXPECT_EQ(deliveredPids(api, **s, "S"), (std::vector<uint32_t>{1, 5, 6}));

  auto c = oe::NewSessionNoCreate(api, {oe::WithName("C")});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(deliveredPids(api, **c, "C"), (std::vector<uint32_t>{8}));
}

TEST(ReplayFilterConcurrencyTest, NegativeFiltersAndAllKeywordsAndDisabling) {
  const std::string text = line("S", kP, 1, 4, "0x3", 1) +  // has both required keywords, ID dropped
                           line("S", kP, 2, 4, "0x3", 2) +  // passes
                           line("S", kP, 2, 4, "0x1", 3) +  // lacks one required keyword
                           line("S", kQ, 2, 4, "0x3", 4);   // Q was enabled, then disabled
  auto replay = ReplayEtw::FromText(text, "recorded");
  ASSERT_TRUE(replay.ok());
  auto& api = **replay;
  auto s = oe::NewSession(api, {oe::WithName("S")});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->AddProvider(*oe::ParseGuid(kP), {oe::WithMatchKeywords(0, 0x3),
                                                     oe::WithFilter(oe::NewEventIdFilter({1}, false))})
                  .Ok());
  ASSERT_TRUE((*s)->AddProvider(*oe::ParseGuid(kQ)).Ok());
  const oe::Guid q = *oe::ParseGuid(kQ);
  ASSERT_EQ(api.EnableTraceEx2(1, q, 0, 0, 0, 0, 0, nullptr), kSuccess);  // handle 1: the first session
  EXPECT_EQ(deliveredPids(api, **s, "S"), (std::vector<uint32_t>{2}));
}

}  // namespace
}  // namespace ostrel::platform::etw
