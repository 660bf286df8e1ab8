// The rules the host providers run besides their tables: the plug-in DLL a DNS server was told to
// load, the file a BITS job moved, the user whose logon session the LSA gave its groups.

#include "agent/collectors/etw/providers/host_providers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/collectors/etw/providers/catalogue.h"
#include "agent/collectors/etw/replay_support.h"

namespace ostrel::agent::collectors::etw::providers {
namespace {

using testing::At;
using testing::JSONAt;
using testing::LineOf;
using testing::TextAt;

class HostProvidersTest : public testing::ReplayedEvents {
 protected:
  std::optional<core::Value> replay(const std::shared_ptr<const Provider>& provider, int id, int nth = 0) {
    return Process(*provider, LineOf(lines_, provider->GetName(), id, nth));
  }
  const std::vector<std::string> lines_ = testing::EtwFixtureLines("host_providers.jsonl");
};

TEST_F(HostProvidersTest, DNSServersNameThePluginDLLTheyWereToldToLoad) {
  const struct {
    std::shared_ptr<const Provider> provider;
    int id, nth;
    const char *path, *name;
  } cases[] = {
      {GetDNSServerProvider(), 541, 0, "C:\\Windows\\Temp\\dnsplug.dll", "dnsplug.dll"},
      // Other settings name no DLL, and the setting's name is matched exactly.
      {GetDNSServerProvider(), 541, 1, "", ""},
      {GetDNSServerProvider(), 541, 2, "", ""},
      {GetDNSServerServiceProvider(), 150, 0, "\\\\attacker.test\\share\\plugin.dll", "plugin.dll"},
      {GetDNSServerServiceProvider(), 770, 0, "C:\\Windows\\Temp\\dnsplug.dll", "dnsplug.dll"},
      {GetDNSServerServiceProvider(), 771, 0, "C:\\Windows\\Temp\\dnsplug.dll", "dnsplug.dll"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider->GetName() + " " + std::to_string(c.id) + " #" + std::to_string(c.nth));
    const auto record = replay(c.provider, c.id, c.nth);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(TextAt(*record, "dll.path"), c.path);
    EXPECT_EQ(TextAt(*record, "dll.name"), c.name);
  }
}

TEST_F(HostProvidersTest, BITSNamesTheFileOfATransfer) {
  const auto provider = GetBitsProvider();
  for (int id : {59, 60}) {
    SCOPED_TRACE(id);
    const auto record = replay(provider, id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(TextAt(*record, "file.name"), "payload.exe");
    EXPECT_EQ(TextAt(*record, "action.properties.name"), "payload.exe");
    // The generic properties of a transfer.
    EXPECT_EQ(TextAt(*record, "url.original"), "https://downloads.example.test:8443/files/payload.exe");
    EXPECT_EQ(TextAt(*record, "url.domain"), "downloads.example.test");
    EXPECT_EQ(JSONAt(*record, "url.port"), "8443");
    EXPECT_EQ(JSONAt(*record, "file.size"), "48128");
    EXPECT_EQ(JSONAt(*record, "action.properties.BytesTotal"), "48128");
  }
  const auto created = replay(provider, 3);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(At(*created, "file.name"), nullptr) << "only transfers name a file";
  EXPECT_EQ(TextAt(*created, "file.owner"), "CONTOSO\\alice");
}

TEST_F(HostProvidersTest, LSANamesTheUserWhoseSessionGotItsGroups) {
  const auto record = replay(GetLSAProvider(), 300);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(TextAt(*record, "user.name"), "alice");
  EXPECT_EQ(TextAt(*record, "user.domain"), "CONTOSO");
  EXPECT_EQ(TextAt(*record, "user.id"), "S-1-5-21-1004336348-1177238915-682003330-1104");
  EXPECT_EQ(TextAt(*record, "action.properties.SidList"), "%{S-1-5-32-544} %{S-1-5-32-545}");
}

}  // namespace
}  // namespace ostrel::agent::collectors::etw::providers
