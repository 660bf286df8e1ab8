// The tracing door of the Windows binding: the version and GUID calls everywhere, and a live
// real-time session (through the agent's own session library) that receives the events of a
// provider this test registers and writes, filtered by event ID. Live sessions need administrator rights on
// Windows and do not exist under Wine: there the live test is skipped with the reason.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/value.h"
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

constexpr const char* kNoLiveSessionsUnderWine =
    "Wine has no live trace sessions: its StartTraceW accepts any session, even a name already taken, and no "
    "event is ever delivered";

// A child that ends at once ("cmd.exe /c exit"): its start is what the kernel provider reports.
class ChildProcessForTrace {
 public:
  ChildProcessForTrace() {
    wchar_t system[MAX_PATH] = {};
    ::GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring program = std::wstring(system) + L"\\cmd.exe";
    std::wstring line = L"\"" + program + L"\" /c exit";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &si, &pi)) {
      return;
    }
    ::CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = static_cast<int32_t>(pi.dwProcessId);
  }
  ~ChildProcessForTrace() {
    if (process_) {
      ::WaitForSingleObject(process_, 20000);
      ::CloseHandle(process_);
    }
  }
  ChildProcessForTrace(const ChildProcessForTrace&) = delete;
  ChildProcessForTrace& operator=(const ChildProcessForTrace&) = delete;
  int32_t Pid() const { return pid_; }

 private:
  HANDLE process_ = nullptr;
  int32_t pid_ = 0;
};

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
    GTEST_SKIP() << kNoLiveSessionsUnderWine;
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

// A manifest provider of the system, decoded through the Trace Data Helper: the process-start event
// of the child this test starts names the child's ID and image.
TEST(WindowsEtwTest, KernelProcessStartsAreDecoded) {
  if (testing::UnderWine()) {
    GTEST_SKIP() << kNoLiveSessionsUnderWine;
  }
  auto api = OpenPlatformEtw("");
  ASSERT_TRUE(api.ok()) << api.error().Message();
  auto session = ostrel::etw::NewSession(
      **api, {ostrel::etw::WithName("ostrel-test-" + ostrel::etw::randomName(**api))});
  if (!session.ok() && session.error().Code() == ERROR_ACCESS_DENIED) {
    GTEST_SKIP() << "live trace sessions need administrator rights: " << session.error().Message();
  }
  ASSERT_TRUE(session.ok()) << session.error().Message();
  // Microsoft-Windows-Kernel-Process, its process keyword.
  auto provider = ostrel::etw::ParseGuid("{22FB2CD6-0E7B-422B-A0C7-2FAD1FD0E716}");
  ASSERT_TRUE(provider.ok());
  ASSERT_TRUE(
      (*session)
          ->AddProvider(*provider, {ostrel::etw::WithLevel(4), ostrel::etw::WithMatchKeywords(0x10, 0)})
          .Ok());

  std::mutex mu;
  std::vector<core::Value::Map> starts;  // guarded by mu
  std::vector<std::string> failures;     // guarded by mu
  core::Error processed;
  std::thread processing([&] {
    processed = (*session)->Process([&](const ostrel::etw::Event& event) {
      if (event.Header.ProviderID != *provider || event.Header.ID != 1) return;
      auto properties = event.EventProperties();
      std::lock_guard lock(mu);
      if (properties.ok()) {
        starts.push_back(std::move(*properties));
      } else {
        failures.push_back(properties.error().Message());
      }
    });
  });
  std::vector<std::unique_ptr<ChildProcessForTrace>> children;
  const auto seen = [&](int32_t pid) {
    std::lock_guard lock(mu);
    for (const auto& p : starts) {
      auto id = p.find("ProcessID");
      if (id != p.end() && id->second.IsString() && id->second.AsString() == std::to_string(pid)) return true;
    }
    return false;
  };
  // Starts children until the consumer, attaching on its own thread, has seen one start.
  int32_t found = 0;
  ostrel::testing::Eventually(
      [&] {
        children.push_back(std::make_unique<ChildProcessForTrace>());
        for (const auto& c : children) {
          if (seen(c->Pid())) {
            found = c->Pid();
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(100));
  EXPECT_TRUE((*session)->Close().Ok());
  processing.join();
  EXPECT_TRUE(processed.Ok()) << processed.Message();
  ASSERT_NE(found, 0) << "no start of a child was seen";
  std::lock_guard lock(mu);
  EXPECT_TRUE(failures.empty()) << failures.front();
  for (const auto& p : starts) {
    auto id = p.find("ProcessID");
    if (id == p.end() || !id->second.IsString() || id->second.AsString() != std::to_string(found)) continue;
    auto image = p.find("ImageName");
    ASSERT_NE(image, p.end());
    ASSERT_TRUE(image->second.IsString());
    EXPECT_NE(image->second.AsString().find("cmd.exe"), std::string::npos) << image->second.AsString();
    auto parent = p.find("ParentProcessID");
    ASSERT_NE(parent, p.end());
    EXPECT_EQ(parent->second.AsString(), std::to_string(::GetCurrentProcessId()));
  }
}

}  // namespace
}  // namespace ostrel::platform::etw
