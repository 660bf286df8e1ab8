// What the table-driven providers' events mean, from recorded events through the collector's event
// path with the catalogue's own records. The task scheduler's 106 and 140, the event log's 104 and
// 1102 and the service control manager's 7045 are public recordings converted with etw-convert;
// the other lines follow the providers' manifests.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent/collectors/etw/providers/catalogue.h"
#include "agent/collectors/etw/providers/remote_access.h"
#include "agent/collectors/etw/providers/task_scheduler.h"
#include "agent/collectors/etw/replay_support.h"

namespace ostrel::agent::collectors::etw::providers {
namespace {

using testing::JSONAt;
using testing::LineOf;
using testing::TextAt;

class ProviderTablesTest : public testing::ReplayedEvents {};

struct TableCase {
  std::shared_ptr<const Provider> (*provider)();
  const char* fixture;
  int id;
  int nth;
  const char* category;  // JSON of event.category, "" for none
  const char* action;    // "" for none
  const char* type;      // JSON of event.type, "" for none
  const char* outcome;   // "" for none
};

TEST_F(ProviderTablesTest, EveryTableDrivenProviderSaysWhatItsEventsMean) {
  constexpr const char* kTasks = "task_scheduler.jsonl";
  constexpr const char* kRemote = "remote_access.jsonl";
  constexpr const char* kHost = "host_providers.jsonl";
  const TableCase cases[] = {
      // The task scheduler: an error is a failure, everything else a success.
      {GetTaskSchedulerProvider, kTasks, 106, 0, R"(["host"])", "task-added", R"(["creation"])", "success"},
      {GetTaskSchedulerProvider, kTasks, 140, 0, R"(["host"])", "task-activated", R"(["change"])", "success"},
      {GetTaskSchedulerProvider, kTasks, 100, 0, R"(["host"])", "task-started", R"(["start"])", "success"},
      {GetTaskSchedulerProvider, kTasks, 101, 0, R"(["host"])", "task-start-failed", R"(["error"])",
       "failure"},
      {GetTaskSchedulerProvider, kTasks, 102, 0, R"(["host"])", "task-finished", R"(["end"])", "success"},
      {GetTaskSchedulerProvider, kTasks, 111, 0, R"(["host"])", "task-stopped", R"(["end"])", "success"},
      {GetTaskSchedulerProvider, kTasks, 127, 0, R"(["host"])", "task-started-on-failure", R"(["info"])",
       "success"},
      {GetTaskSchedulerProvider, kTasks, 141, 0, R"(["host"])", "task-removed", R"(["deletion"])", "success"},
      {GetTaskSchedulerProvider, kTasks, 200, 0, R"(["host"])", "action-started", R"(["start"])", "success"},
      {GetTaskSchedulerProvider, kTasks, 201, 0, R"(["host"])", "action-finished", R"(["end"])", "success"},
      {GetTaskSchedulerProvider, kTasks, 202, 0, R"(["host"])", "action-failed", R"(["error"])", "failure"},
      {GetTaskSchedulerProvider, kTasks, 203, 0, R"(["host"])", "action-start-failed", R"(["error"])",
       "failure"},
      // An ID the table lacks keeps only the category.
      {GetTaskSchedulerProvider, kTasks, 129, 0, R"(["host"])", "", "", ""},

      {GetWinRMProvider, kRemote, 6, 0, R"(["session","host"])", "creating-wsman-session", R"(["start"])",
       "unknown"},
      {GetWinRMProvider, kRemote, 8, 0, R"(["session","host"])", "closing-wsman-session", R"(["end"])",
       "unknown"},
      {GetWinRMProvider, kRemote, 11, 0, R"(["session","host"])", "wsman-shell-created", R"(["start"])",
       "success"},
      {GetWinRMProvider, kRemote, 13, 0, R"(["session","host"])", "executing-wsman-command", R"(["start"])",
       "unknown"},
      {GetWinRMProvider, kRemote, 15, 0, R"(["session","host"])", "wsman-command-closed", R"(["end"])",
       "success"},
      {GetWinRMProvider, kRemote, 16, 0, R"(["session","host"])", "wsman-shell-closed", R"(["end"])",
       "success"},
      {GetWinRMProvider, kRemote, 31, 0, R"(["session","host"])", "wsman-session-created", R"(["start"])",
       "success"},
      {GetWinRMProvider, kRemote, 33, 0, R"(["session","host"])", "wsman-session-closed", R"(["end"])",
       "success"},
      {GetWinRMProvider, kRemote, 162, 0, R"(["session","host"])", "winrm-user-authentication-failed",
       R"(["end"])", "failure"},
      {GetWinRMProvider, kRemote, 192, 0, R"(["session","host"])", "winrm-user-authorization-failed",
       R"(["end"])", "failure"},
      {GetWinRMProvider, kRemote, 1295, 0, R"(["session","host"])", "winrm-user-authenticated", R"(["end"])",
       "success"},
      {GetWinRMProvider, kRemote, 1536, 0, R"(["session","host"])", "winrm-authorizing-user", R"(["start"])",
       "unknown"},
      {GetWinRMProvider, kRemote, 1537, 0, R"(["session","host"])", "winrm-user-authorized", R"(["end"])",
       "success"},

      {GetLocalSessionManagerProvider, kRemote, 21, 0, R"(["host","session"])", "session-logon-success",
       R"(["access","allowed","start"])", "success"},
      {GetLocalSessionManagerProvider, kRemote, 22, 0, R"(["host","session"])", "session-shell-start",
       R"(["access","start"])", "unknown"},
      {GetLocalSessionManagerProvider, kRemote, 23, 0, R"(["host","session"])", "session-logoff-success",
       R"(["access","end"])", "success"},
      {GetLocalSessionManagerProvider, kRemote, 24, 0, R"(["host","session"])", "session-disconnected",
       R"(["access","end"])", "unknown"},
      {GetLocalSessionManagerProvider, kRemote, 25, 0, R"(["host","session"])",
       "session-reconnection-success", R"(["access","start"])", "success"},
      {GetLocalSessionManagerProvider, kRemote, 39, 0, R"(["host","session"])",
       "session-disconnected-by-other", R"(["access","end"])", "unknown"},
      {GetLocalSessionManagerProvider, kRemote, 40, 0, R"(["host","session"])", "session-disconnected",
       R"(["access","end"])", "unknown"},

      {GetRDPClientProvider, kRemote, 1001, 0, R"(["host","network","session"])",
       "client-rdp-connection-attempt", R"(["access","start"])", "unknown"},
      {GetRDPClientProvider, kRemote, 1024, 0, R"(["host","network","session"])",
       "client-rdp-connection-attempt", R"(["access","start"])", "unknown"},
      {GetRDPClientProvider, kRemote, 1025, 0, R"(["host","network","session"])",
       "client-rdp-connection-made", R"(["access","allowed"])", "success"},
      {GetRDPClientProvider, kRemote, 1026, 0, R"(["host","network","session"])",
       "client-rdp-connection-ended", R"(["access","end"])", "success"},
      {GetRDPClientProvider, kRemote, 1102, 0, R"(["host","network","session"])",
       "client-multi-transport-connection-attempt", R"(["access","start"])", "unknown"},
      {GetRDPClientProvider, kRemote, 1103, 0, R"(["host","network","session"])",
       "client-multi-transport-connection-made", R"(["access","allowed"])", "success"},
      {GetRDPClientProvider, kRemote, 1104, 0, R"(["host","network","session"])",
       "client-multi-transport-connection-failed", R"(["access","denied"])", "failure"},
      {GetRDPClientProvider, kRemote, 1105, 0, R"(["host","network","session"])",
       "client-multi-transport-connection-ended", R"(["access","end"])", "success"},

      {GetRemoteConnectionManagerProvider, kRemote, 261, 0, R"(["host","network","session"])",
       "rdp-server-connection-received", R"(["access","connection","start"])", "unknown"},
      {GetRemoteConnectionManagerProvider, kRemote, 272, 0, R"(["host","network","session"])",
       "rdp-server-connection-started", R"(["access","connection","start"])", "unknown"},
      {GetRemoteConnectionManagerProvider, kRemote, 1149, 0, R"(["host","network","session"])",
       "rdp-server-user-auth-success", R"(["access","connection","allowed"])", "success"},

      {GetServiceControlManagerProvider, kHost, 7045, 0, R"(["host","configuration"])",
       "new-service-installed", R"(["installation"])", "success"},
      {GetEventlogProvider, kHost, 104, 0, R"(["host"])", "system-log-cleared", R"(["deletion"])", "success"},
      {GetEventlogProvider, kHost, 1102, 0, R"(["host"])", "audit-log-cleared", R"(["deletion"])", "success"},
      {GetEventlogProvider, kHost, 517, 0, R"(["host"])", "audit-log-cleared", R"(["deletion"])", "success"},
      {GetEventlogProvider, kHost, 1100, 0, R"(["host"])", "event-logging-shutdown", R"(["end"])", "success"},
      {GetSmartCardProvider, kHost, 100, 0, R"(["host"])", "smartcard-verification-failure",
       R"(["access","denied"])", "failure"},
      {GetSmartCardProvider, kHost, 101, 0, R"(["host"])", "smartcard-verification-success",
       R"(["access","allowed"])", "success"},
      // AppLocker says nothing of the outcome.
      {GetAppLockerProvider, kHost, 8003, 0, R"(["host","package"])", "execution-would-have-been-blocked",
       R"(["allowed"])", ""},
      {GetAppLockerProvider, kHost, 8004, 0, R"(["host","package"])", "execution-blocked", R"(["denied"])",
       ""},
      {GetAppLockerProvider, kHost, 8025, 0, R"(["host","package"])", "execution-blocked", R"(["denied"])",
       ""},
      {GetDFSNServerProvider, kHost, 514, 0, R"(["host","configuration","file"])", "dfsn-namespace-added",
       R"(["creation"])", "success"},
      {GetDFSNServerProvider, kHost, 515, 0, R"(["host","configuration","file"])", "dfsn-namespace-removed",
       R"(["deletion"])", "success"},
      {GetDHCPServerProvider, kHost, 1031, 0, R"(["host","configuration"])", "dhcp-server-callout-dll-error",
       R"(["error"])", "failure"},
      {GetDHCPServerProvider, kHost, 1033, 0, R"(["host","configuration"])", "dhcp-server-load-dll-success",
       R"(["change"])", "success"},
      {GetDHCPServerProvider, kHost, 1034, 0, R"(["host","configuration"])", "dhcp-server-load-dll-failure",
       R"(["error"])", "failure"},
      {GetDNSServerProvider, kHost, 541, 0, R"(["host","configuration"])", "dns-server-setting-changed",
       R"(["change"])", "success"},
      {GetDNSServerServiceProvider, kHost, 150, 0, R"(["host"])", "plugin-dll-load-failed", R"(["error"])",
       "failure"},
      {GetDNSServerServiceProvider, kHost, 770, 0, R"(["host"])", "plugin-dll-load-success", R"(["info"])",
       "success"},
      // A row that names only the outcome.
      {GetDNSServerServiceProvider, kHost, 771, 0, R"(["host"])", "", "", "unknown"},
      {GetDriverUserModeProvider, kHost, 2003, 0, R"(["host","driver"])", "query-load-usb-driver",
       R"(["info"])", "unknown"},
      {GetDriverUserModeProvider, kHost, 2006, 0, R"(["host","driver"])", "loading-usb-driver", R"(["info"])",
       "unknown"},
      {GetDriverUserModeProvider, kHost, 2010, 0, R"(["host","driver"])", "usb-device-power-event",
       R"(["info"])", "unknown"},
      {GetDriverUserModeProvider, kHost, 2105, 0, R"(["host","driver"])", "power-operation-usb-device",
       R"(["info"])", "unknown"},
      {GetKernelGeneralProvider, kHost, 1, 0, R"(["host"])", "system-time-changed", R"(["change"])",
       "success"},
      {GetKernelGeneralProvider, kHost, 12, 0, R"(["host"])", "windows-startup", R"(["start"])", "success"},
      {GetKernelGeneralProvider, kHost, 13, 0, R"(["host"])", "windows-shutdown", R"(["end"])", "success"},
      {GetKernelGeneralProvider, kHost, 16, 0, R"(["host"])", "hive-access-history-cleared",
       R"(["deletion"])", "success"},
      {GetLSAProvider, kHost, 300, 0, R"(["host"])", "lsa-groups-affected-to-session", R"(["info","change"])",
       "success"},
      // BITS has no table: its rules name the file only.
      {GetBitsProvider, kHost, 59, 0, "", "", "", ""},
  };
  for (const auto& c : cases) {
    const auto provider = c.provider();
    ASSERT_NE(provider, nullptr);
    SCOPED_TRACE(provider->GetName() + " " + std::to_string(c.id) + " #" + std::to_string(c.nth));
    const auto record =
        Process(*provider, LineOf(testing::EtwFixtureLines(c.fixture), provider->GetName(), c.id, c.nth));
    ASSERT_TRUE(record.has_value()) << "the event reaches the channel";
    EXPECT_EQ(TextAt(*record, "event.provider"), provider->GetName());
    EXPECT_EQ(JSONAt(*record, "event.code"), std::to_string(c.id));
    EXPECT_EQ(JSONAt(*record, "event.category"), c.category);
    EXPECT_EQ(TextAt(*record, "event.action"), c.action);
    EXPECT_EQ(TextAt(*record, "action.name"), c.action);
    EXPECT_EQ(JSONAt(*record, "event.type"), c.type);
    EXPECT_EQ(TextAt(*record, "event.outcome"), c.outcome);
  }
}

TEST_F(ProviderTablesTest, TheServiceControlManagerDecodesOnlyServiceInstallations) {
  const auto lines = testing::EtwFixtureLines("host_providers.jsonl");
  const auto scm = GetServiceControlManagerProvider();
  EXPECT_FALSE(Process(*scm, LineOf(lines, "Service Control Manager", 7036)).has_value());
  EXPECT_EQ(api_->FormatCalls(), 0u) << "a dropped header costs no decoding";

  const auto installed = Process(*scm, LineOf(lines, "Service Control Manager", 7045));
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(TextAt(*installed, "action.properties.ServiceName"), "PSEXESVC");
  EXPECT_EQ(TextAt(*installed, "action.properties.ImagePath"), "%SystemRoot%\\PSEXESVC.exe");
  EXPECT_EQ(TextAt(*installed, "action.properties.AccountName"), "LocalSystem");
}

// The filter block a provider is enabled with: positive, the ID count, the IDs (little-endian).
std::vector<uint8_t> eventIdFilter(const std::vector<uint16_t>& ids) {
  std::vector<uint8_t> block{1, 0, static_cast<uint8_t>(ids.size()), static_cast<uint8_t>(ids.size() >> 8)};
  for (uint16_t id : ids) {
    block.push_back(static_cast<uint8_t>(id));
    block.push_back(static_cast<uint8_t>(id >> 8));
  }
  return block;
}

TEST_F(ProviderTablesTest, TaskSchedulerAndWinRMAreEnabledWithExactlyTheIDsOfTheirTables) {
  const std::vector<uint16_t> tasks{100, 101, 102, 106, 107, 108, 109, 110, 111, 117, 118, 119, 120, 121,
                                    122, 123, 124, 125, 126, 127, 140, 141, 142, 200, 201, 202, 203};
  const std::vector<uint16_t> winRM{6, 8, 11, 13, 15, 16, 31, 33, 162, 192, 1295, 1536, 1537};
  EXPECT_EQ(TaskSchedulerEventIDs(), tasks);
  EXPECT_EQ(WinRMEventIDs(), winRM);

  const struct {
    std::shared_ptr<const Provider> provider;
    std::vector<uint16_t> ids;
  } cases[] = {{GetTaskSchedulerProvider(), tasks}, {GetWinRMProvider(), winRM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider->GetName());
    const auto filter = testing::EnabledFilter(*c.provider);
    EXPECT_EQ(filter, eventIdFilter(c.ids));
  }
}

}  // namespace
}  // namespace ostrel::agent::collectors::etw::providers
