// The provider catalogue: which providers each session subscribes to, and how they are enabled.

#include "agent/collectors/etw/providers/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/config/config_fixture.h"
#include "etw/session.h"
#include "platform/etw/layout.h"
#include "platform/fake/etw/fake_etw.h"

namespace ostrel::agent::collectors::etw::providers {
namespace {

namespace oe = ostrel::etw;

class CatalogueTest : public config::testing::ConfigFixture {};

std::vector<std::string> names(const ProviderList& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->GetName());
  return out;
}

oe::ProviderOptions applied(const Provider& p) {
  oe::ProviderOptions o;
  p.GetOptions()(o);
  return o;
}

TEST_F(CatalogueTest, UserSessionListFollowsTheSwitches) {
  const auto all = UserProvidersToMonitor();
  ASSERT_EQ(all.size(), 28u);
  EXPECT_EQ(all[8]->GetName(), "Microsoft-Windows-Kernel-File");
  EXPECT_EQ(all[9]->GetName(), "Microsoft-Windows-Kernel-Network");
  EXPECT_EQ(all[10]->GetName(), "Microsoft-Windows-Kernel-Process");
  EXPECT_EQ(all.front()->GetName(), "Microsoft-Windows-Audit-CVE");
  EXPECT_EQ(all.back()->GetName(), "Microsoft-Windows-Sysmon");

  config::Set(config::kDisableFileProvider, true);
  config::Set(config::kDisableNetworkProvider, true);
  config::Set(config::kDisableRemoteThreadProvider, true);
  const auto reduced = UserProvidersToMonitor();
  ASSERT_EQ(reduced.size(), 25u);
  std::vector<std::string> expected = names(all);
  expected.erase(expected.begin() + 8, expected.begin() + 11);
  EXPECT_EQ(names(reduced), expected) << "the others keep their order";

  config::Set(config::kDisableNetworkProvider, false);
  const auto withNetwork = UserProvidersToMonitor();
  ASSERT_EQ(withNetwork.size(), 26u);
  EXPECT_EQ(withNetwork[8]->GetName(), "Microsoft-Windows-Kernel-Network");
}

TEST_F(CatalogueTest, KernelSessionHasTheProcessProviderUnlessDisabled) {
  const auto kernel = KernelProvidersToMonitor();
  ASSERT_EQ(kernel.size(), 1u);
  EXPECT_EQ(kernel[0]->GetName(), "Kernel-Process");
  EXPECT_EQ(kernel[0]->GetFlags(), std::vector<oe::EnableFlag>{1});
  EXPECT_EQ(oe::GuidString(kernel[0]->GetGUID()), "{3D6FA8D0-FE05-11D0-9DDA-00C04FD7BA7C}");
  config::Set(config::kDisableProcessProvider, true);
  EXPECT_TRUE(KernelProvidersToMonitor().empty());
}

TEST_F(CatalogueTest, EveryProviderIsVerboseWithoutValueMaps) {
  auto list = UserProvidersToMonitor();
  for (auto& p : KernelProvidersToMonitor()) list.push_back(p);
  for (const auto& p : list) {
    SCOPED_TRACE(p->GetName());
    const auto o = applied(*p);
    EXPECT_EQ(o.Level, 5);
    EXPECT_TRUE(o.IgnoreMapInfo);
  }
}

TEST_F(CatalogueTest, EnablingSendsTheKeywordsAndEventIdFilter) {
  platform::fake::FakeEtw fake;
  auto session = oe::NewSession(fake, {oe::WithName("s")});
  ASSERT_TRUE(session.ok());
  const struct {
    std::shared_ptr<const Provider> provider;
    uint64_t keywords;
    std::vector<uint8_t> filter;  // the EVENT_FILTER_EVENT_ID block, or none
  } cases[] = {
      {GetDNSProvider(), 0, {1, 0, 1, 0, 0xC0, 0x0B}},  // positive, one ID: 3008
      {GetFileProvider(), 0x1C00, {1, 0, 3, 0, 26, 0, 27, 0, 30, 0}},
      {GetDNSServerProvider(), 0x8000000, {1, 0, 1, 0, 0x1D, 0x02}},
      {GetSysmonProvider(), 0, {}},
      {GetBackupProvider(), 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider->GetName());
    ASSERT_TRUE((*session)->AddProvider(c.provider->GetGUID(), {c.provider->GetOptions()}).Ok());
    const auto call = fake.Calls("EnableTraceEx2").back();
    EXPECT_EQ(call.guid, c.provider->GetGUID());
    EXPECT_EQ(call.args.at(2), 5u) << "level";
    EXPECT_EQ(call.args.at(3), c.keywords) << "MatchAnyKeyword";
    if (c.filter.empty()) {
      EXPECT_TRUE(call.filters.empty());
    } else {
      ASSERT_EQ(call.filters.size(), 1u);
      EXPECT_EQ(call.filters[0], c.filter);
      EXPECT_EQ(call.filterTypes[0], oe::kEventFilterTypeEventId);
    }
  }
}

TEST_F(CatalogueTest, ABadGuidNamesTheProvider) {
  auto p = NewETWProvider("Broken", "{not-a-guid}", 0, {});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message().rfind("could not build GUID for 'Broken': ", 0), 0u) << p.error().Message();
  EXPECT_EQ(addProvider({}, nullptr).size(), 0u) << "an absent record is left out";
}

TEST_F(CatalogueTest, HeaderFiltersOfTheTable) {
  auto header = [](uint16_t id, uint8_t opcode = 0, uint32_t pid = 1000) {
    oe::EventHeader h;
    h.ID = id;
    h.OpCode = opcode;
    h.ProcessID = pid;
    return h;
  };
  const auto scm = GetServiceControlManagerProvider();
  EXPECT_TRUE(scm->ValidateHeader(header(7045)));
  EXPECT_FALSE(scm->ValidateHeader(header(7036)));

  const auto sysmon = GetSysmonProvider();
  for (uint16_t id : {1, 3, 5, 8, 11, 22, 23, 26}) EXPECT_FALSE(sysmon->ValidateHeader(header(id))) << id;
  for (uint16_t id : {2, 6, 7, 10, 12, 13, 15, 17, 25}) EXPECT_TRUE(sysmon->ValidateHeader(header(id))) << id;

  const auto process = GetProcessProvider();
  EXPECT_TRUE(process->ValidateHeader(header(0, 1)));
  EXPECT_TRUE(process->ValidateHeader(header(0, 2)));
  EXPECT_FALSE(process->ValidateHeader(header(0, 3)));
  EXPECT_FALSE(process->ValidateHeader(header(0, 4)));

  const auto thread = GetThreadProvider(777);
  EXPECT_TRUE(thread->ValidateHeader(header(3, 0, 1000)));
  EXPECT_FALSE(thread->ValidateHeader(header(3, 0, 777))) << "the agent's own threads";
  EXPECT_FALSE(thread->ValidateHeader(header(3, 0, 4))) << "the System process";

  const auto backup = GetBackupProvider();
  EXPECT_TRUE(backup->ValidateHeader(header(12345)));
}

}  // namespace
}  // namespace ostrel::agent::collectors::etw::providers
