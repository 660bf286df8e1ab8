// PowerShell events through the catalogue's PowerShell record. The fixture holds events recorded on
// a lab host (the public datasets, converted with etw-convert; 2020 timestamps) and module-logging
// events written after them for what the recordings lack (2024 timestamps).

#include "agent/collectors/etw/providers/powershell.h"

#include <gtest/gtest.h>

#include "agent/collectors/etw/providers/catalogue.h"
#include "agent/collectors/etw/replay_support.h"

namespace ostrel::agent::collectors::etw::providers {
namespace {

using testing::Outcome;

class PowershellTest : public testing::RecordedEventsTest {};

TEST_F(PowershellTest, ContextInfoGivesHostAndScript) {
  const auto provider = GetPowershellProvider();
  ASSERT_NE(provider, nullptr);
  CheckFixture(
      *provider, "powershell.jsonl",
      {
          // Recorded pipeline execution from the console: no script.
          {"2020-07-22T03:27:54.753Z",
           Outcome::kKept,
           {{"action.properties.HostName", R"("ConsoleHost")"},
            {"action.properties.HostApplication",
             R"("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe")"},
            {"file", ""},
            {"event.category", ""},
            {"event.action", ""}}},
          // Recorded script block: no context block.
          {"2020-07-22T03:27:54.754Z",
           Outcome::kKept,
           {{"action.properties.ScriptBlockId", R"("285fc71a-1d15-482e-8122-177248f5d0ab")"},
            {"action.properties.HostName", ""}}},
          // A block padded with no-break spaces, from a script.
          {"2024-05-06T12:00:01Z",
           Outcome::kKept,
           {{"action.properties.HostName", R"("ConsoleHost")"},
            {"action.properties.HostApplication",
             R"("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -NoProfile -File C:\\Scripts\\deploy.ps1")"},
            {"file.path", R"("C:\\Scripts\\deploy.ps1")"},
            {"file.name", R"("deploy.ps1")"},
            {"file.extension", R"("ps1")"}}},
          // Fifteen lines are another layout: nothing is read from it.
          {"2024-05-06T12:00:02Z",
           Outcome::kKept,
           {{"action.properties.HostName", ""}, {"action.properties.HostApplication", ""}, {"file", ""}}},
          // A host command line holding " = " cannot be told apart; the other lines still count.
          {"2024-05-06T12:00:03Z",
           Outcome::kKept,
           {{"action.properties.HostName", R"("ConsoleHost")"},
            {"action.properties.HostApplication", ""},
            {"file.path", R"("C:\\Scripts\\deploy.ps1")"}}},
      });
}

TEST(PowershellContextInfo, TheBlockItselfStaysAndANonTextIsLeftAlone) {
  std::string block;
  for (int i = 1; i <= 16; ++i)
    block += "\u00a0\u00a0Line " + std::to_string(i) + " = value " + std::to_string(i) + "\r\n";
  auto record = event::newEvent();
  record->Action->Properties = {{"ContextInfo", block}};
  powershellFormatter(*record);
  const Properties& p = record->Action->Properties;
  EXPECT_EQ(p.at("ContextInfo").AsString(), block);
  EXPECT_EQ(p.at("HostName").AsString(), "value 2");
  EXPECT_EQ(p.at("HostApplication").AsString(), "value 5");
  EXPECT_EQ(record->File->Path, "value 11");

  auto other = event::newEvent();
  other->Action->Properties = {{"ContextInfo", core::Value(int64_t{16})}};
  powershellFormatter(*other);
  EXPECT_EQ(other->Action->Properties.size(), 1u);
  EXPECT_TRUE(other->File->Path.empty());
}

}  // namespace
}  // namespace ostrel::agent::collectors::etw::providers
