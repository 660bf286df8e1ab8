// The tracing door of the Windows binding: the version and GUID calls everywhere, and a live
// real-time session (through the agent's own session library) that receives the events of a
// provider this test registers and writes, filtered by event ID. Live sessions need administrator rights on
// Windows and do not exist under Wine: there the live test is skipped with the reason.

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "etw/errors.h"
#include "etw/guid.h"
#include "etw/session.h"
#include "platform/etw/layout.h"
#include "platform/etw/platform_etw.h"
#include "platform/windows/windows_api.h"
// After windows_api.h: it needs its definitions.
#include <evntprov.h>

#include "platform/windows/wine.h"
#include "support/eventually.h"

namespace ostrel::platform::etw {
namespace {

TEST(WindowsEtwTest, VersionAndGuidsComeFromTheSystem) {
  auto api = OpenPlatformEtw("");
  ASSERT_TRUE(api.ok()) << api.error().Message();
  std::vector<uint8_t> info(kVersionInfoSize, 0);
  Store<uint32_t>(info.data(), 0, kVersionInfoSize);
  ASSERT_EQ((*api)->RtlGetVersion(info.data()), kSuccess);
  EXPECT_GE(Load<uint32_t>(info.data(), kVersionMajor), 6u);
  EXPECT_GT(Load<uint32_t>(info.data(), kVersionBuild), 0u);

  std::set<Guid> seen;
  for (int i = 0; i < 3; ++i) {
    Guid g{};
    ASSERT_EQ((*api)->CoCreateGuid(&g), 0);
    EXPECT_NE(g, Guid{});
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(WindowsEtwTest, EventsOfAnOwnProviderReachALiveSession) {
  if (testing::UnderWine()) {
    GTEST_SKIP() << "Wine has no live trace sessions: its StartTraceW accepts any session, even a name "
                    "already taken, and no event is ever delivered";
  }
  auto api = OpenPlatformEtw("");
  ASSERT_TRUE(api.ok()) << api.error().Message();
  const std::string name = "ostrel-test-" + ostrel::etw::randomName(**api);
  auto session = ostrel::etw::NewSession(**api, {ostrel::etw::WithName(name)});
  if (!session.ok()) {
    if (testing::UnderWine())
      GTEST_SKIP() << "Wine has no live trace sessions: " << session.error().Message();
    if (session.error().Code() == ERROR_ACCESS_DENIED) {
      GTEST_SKIP() << "live trace sessions need administrator rights: " << session.error().Message();
    }
    FAIL() << session.error().Message();
  }
  auto twice = ostrel::etw::NewSession(**api, {ostrel::etw::WithName(name)});
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(core::Is(twice.error(), ostrel::etw::NewExistsError(name))) << twice.error().Message();

  Guid provider{};
  ASSERT_EQ((*api)->CoCreateGuid(&provider), 0);
  GUID g;
  std::memcpy(&g, provider.data(), sizeof g);
  REGHANDLE registration = 0;
  ASSERT_EQ(::EventRegister(&g, nullptr, nullptr, &registration), ERROR_SUCCESS);
  // Only event 7 passes the session's event-ID filter; event 8 is dropped before it is written.
  ASSERT_TRUE((*session)
                  ->AddProvider(provider, {ostrel::etw::WithLevel(4),
                                           ostrel::etw::WithFilter(ostrel::etw::NewEventIdFilter({7}, true))})
                  .Ok());

  std::mutex mu;
  std::vector<std::pair<uint16_t, std::u16string>> received;  // guarded by mu
  core::Error processed;
  std::thread processing([&] {
    processed = (*session)->Process([&](const ostrel::etw::Event& event) {
      if (event.Header.ProviderID != provider) return;
      const auto data = event.UserData();
      std::u16string text(data.size() / 2, u'\0');
      std::memcpy(text.data(), data.data(), text.size() * 2);
      while (!text.empty() && text.back() == u'\0') text.pop_back();
      std::lock_guard lock(mu);
      received.emplace_back(event.Header.ID, text);
    });
  });
  const auto write = [&](USHORT id) {
    static const wchar_t kText[] = L"ostrel live session probe";
    EVENT_DESCRIPTOR descriptor;
    ::EventDescCreate(&descriptor, id, 0, 0, 4, 0, 0, 0);
    EVENT_DATA_DESCRIPTOR data;
    ::EventDataDescCreate(&data, kText, sizeof kText);
    ::EventWrite(registration, &descriptor, 1, &data);
  };
  // Writes until the consumer, which attaches on its own thread, has seen an event.
  const bool arrived = ostrel::testing::Eventually([&] {
    write(8);
    write(7);
    std::lock_guard lock(mu);
    return !received.empty();
  });
  EXPECT_TRUE((*session)->Close().Ok());
  processing.join();
  ::EventUnregister(registration);
  ASSERT_TRUE(arrived);
  EXPECT_TRUE(processed.Ok()) << processed.Message();
  std::lock_guard lock(mu);
  for (const auto& [id, text] : received) {
    EXPECT_EQ(id, 7);
    EXPECT_EQ(text, u"ostrel live session probe");
  }
}

}  // namespace
}  // namespace ostrel::platform::etw
