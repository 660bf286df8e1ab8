// Which collected events fold into repeat counts, and which of them fold together.

#include "agent/collectors/etw/aggregation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agent/event/event_pool.h"

namespace ostrel::agent::collectors::etw {
namespace {

struct Fields {
  Fields(std::string provider_, uint16_t code_, std::string transport_ = "", int64_t pid_ = 100,
         std::string srcIP_ = "10.0.0.1", int64_t srcPort_ = 0, std::string dstIP_ = "10.0.0.2",
         int64_t dstPort_ = 0, core::Value::Map properties_ = {})
      : provider(std::move(provider_)),
        code(code_),
        transport(std::move(transport_)),
        pid(pid_),
        srcIP(std::move(srcIP_)),
        srcPort(srcPort_),
        dstIP(std::move(dstIP_)),
        dstPort(dstPort_),
        properties(std::move(properties_)) {}
  std::string provider;
  uint16_t code;
  std::string transport;
  int64_t pid;
  std::string srcIP;
  int64_t srcPort;
  std::string dstIP;
  int64_t dstPort;
  core::Value::Map properties;
};

event::Event make(const Fields& f) {
  event::Event e = event::Pool().Take();
  e->Event->Provider = f.provider;
  e->Event->Code = f.code;
  e->Network->Transport = f.transport;
  e->Process->Pid = f.pid;
  e->Source->IP = f.srcIP;
  e->Source->Port = f.srcPort;
  e->Destination->IP = f.dstIP;
  e->Destination->Port = f.dstPort;
  e->Action->Properties = f.properties;
  return e;
}

TEST(EtwEventAggregationTest, WhatFoldsAndWithWhat) {
  const etwEventAggregation agg;
  const struct Case {
    const char* name;
    Fields a, b;
    bool aggregated;
    bool sameKey;
  } cases[] = {
      {"udp exchanges differing in ephemeral ports fold",
       {"OSTREL-Endpoint", 3, "udp", 100, "10.0.0.1", 50123, "10.0.0.53", 53},
       {"OSTREL-Endpoint", 3, "udp", 100, "10.0.0.1", 61001, "10.0.0.53", 53},
       true,
       true},
      {"udp to another well-known port does not",
       {"OSTREL-Endpoint", 3, "udp", 100, "10.0.0.1", 50123, "10.0.0.53", 53},
       {"OSTREL-Endpoint", 3, "udp", 100, "10.0.0.1", 50123, "10.0.0.53", 123},
       true,
       false},
      {"tcp connections differing in source port fold",
       {"OSTREL-Endpoint", 3, "tcp", 100, "10.0.0.1", 50123, "10.0.0.9", 443},
       {"OSTREL-Endpoint", 3, "tcp", 100, "10.0.0.1", 50999, "10.0.0.9", 443},
       true,
       true},
      {"tcp to another destination port does not",
       {"OSTREL-Endpoint", 3, "tcp", 100, "10.0.0.1", 50123, "10.0.0.9", 443},
       {"OSTREL-Endpoint", 3, "tcp", 100, "10.0.0.1", 50123, "10.0.0.9", 80},
       true,
       false},
      {"another process does not",
       {"OSTREL-Endpoint", 3, "tcp", 100, "10.0.0.1", 1, "10.0.0.9", 443},
       {"OSTREL-Endpoint", 3, "tcp", 101, "10.0.0.1", 1, "10.0.0.9", 443},
       true,
       false},
      {"audit 5156 over udp folds ephemeral ports",
       {"Microsoft-Windows-Security-Auditing", 5156, "udp", 4, "10.0.0.1", 50000, "10.0.0.2", 137},
       {"Microsoft-Windows-Security-Auditing", 5156, "udp", 4, "10.0.0.1", 50001, "10.0.0.2", 137},
       true,
       true},
      {"audit 5156 over another transport keeps the source port",
       {"Microsoft-Windows-Security-Auditing", 5156, "icmp", 4, "10.0.0.1", 1, "10.0.0.2", 0},
       {"Microsoft-Windows-Security-Auditing", 5156, "icmp", 4, "10.0.0.1", 2, "10.0.0.2", 0},
       true,
       false},
      {"audit 4674 folds by privilege list",
       {"Microsoft-Windows-Security-Auditing",
        4674,
        "",
        4,
        "",
        0,
        "",
        0,
        {{"PrivilegeList", "SeTcbPrivilege"}}},
       {"Microsoft-Windows-Security-Auditing",
        4674,
        "",
        4,
        "",
        0,
        "",
        0,
        {{"PrivilegeList", "SeTcbPrivilege"}}},
       true,
       true},
      {"powershell 4104 by script block",
       {"Microsoft-Windows-PowerShell", 4104, "", 7, "", 0, "", 0, {{"ScriptBlockId", "x"}}},
       {"Microsoft-Windows-PowerShell", 4104, "", 7, "", 0, "", 0, {{"ScriptBlockId", "y"}}},
       true,
       false},
      {"a task scheduler event of any code folds by task",
       {"Microsoft-Windows-TaskScheduler", 201, "", 7, "", 0, "", 0, {{"TaskName", "\\t"}}},
       {"Microsoft-Windows-TaskScheduler", 201, "", 7, "", 0, "", 0, {{"TaskName", "\\t"}}},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = make(c.a);
    auto b = make(c.b);
    EXPECT_EQ(agg.CanBeAggregated(*a), c.aggregated);
    EXPECT_EQ(agg.CanBeAggregated(*b), c.aggregated);
    EXPECT_FALSE(agg.AggregationKey(*a).empty());
    EXPECT_EQ(agg.AggregationKey(*a) == agg.AggregationKey(*b), c.sameKey)
        << agg.AggregationKey(*a) << " vs " << agg.AggregationKey(*b);
  }
}

TEST(EtwEventAggregationTest, KeysSpellTheirPartsInOrder) {
  const etwEventAggregation agg;
  auto udp = make({"OSTREL-Endpoint", 3, "udp", 100, "10.0.0.1", 50123, "10.0.0.53", 53});
  EXPECT_EQ(agg.AggregationKey(*udp), "100:10.0.0.1:0:10.0.0.53:53");
  auto tcp = make({"OSTREL-Endpoint", 3, "tcp", 100, "10.0.0.1", 50123, "10.0.0.9", 443});
  EXPECT_EQ(agg.AggregationKey(*tcp), "100:10.0.0.1:10.0.0.9:443");
  // An absent property enters as the placeholder, so events lacking it still fold together.
  auto lsa = make({"LsaSrv", 300});
  lsa->User->ID = "S-1-5-18";
  lsa->User->Domain = "NT AUTHORITY";
  EXPECT_EQ(agg.AggregationKey(*lsa), "S-1-5-18:NT AUTHORITY:" + std::string(kAbsentKeyPart));
  auto priv = make({"Microsoft-Windows-Security-Auditing",
                    4673,
                    "",
                    4,
                    "",
                    0,
                    "",
                    0,
                    {{"PrivilegeList", "SeTcbPrivilege"}}});
  priv->User->ID = "S-1-5-18";
  EXPECT_EQ(agg.AggregationKey(*priv), "4673:4:S-1-5-18::SeTcbPrivilege");
}

TEST(EtwEventAggregationTest, EventsWithoutARuleAreNeverFolded) {
  const etwEventAggregation agg;
  // 4673 has a key, but each sensitive-privilege use is reported on its own.
  auto use = make({"Microsoft-Windows-Security-Auditing", 4673});
  EXPECT_FALSE(agg.CanBeAggregated(*use));
  EXPECT_FALSE(agg.AggregationKey(*use).empty());
  const Fields none[] = {{"OSTREL-Endpoint", 1},
                         {"Microsoft-Windows-Sysmon", 13},
                         {"Microsoft-Windows-PowerShell", 4107},
                         {"LsaSrv", 301}};
  for (const auto& f : none) {
    SCOPED_TRACE(f.provider + " " + std::to_string(f.code));
    EXPECT_FALSE(agg.CanBeAggregated(*make(f)));
  }
  EXPECT_TRUE(agg.AggregationKey(*make({"OSTREL-Endpoint", 1})).empty());
  EXPECT_TRUE(agg.AggregationKey(*make({"Microsoft-Windows-Sysmon", 13})).empty());
}

TEST(EtwEventAggregationTest, TheWellKnownUdpPorts) {
  int known = 0;
  for (int64_t p = 0; p < 65536; ++p) known += IsWellKnownUDPPort(p) ? 1 : 0;
  EXPECT_EQ(known, 22);
  for (int64_t p : {53,  67,  68,   123,  137,  138,  139,  161,  162,  500,  514,
                    546, 547, 1812, 1813, 1900, 3702, 4500, 5353, 5354, 5355, 8002}) {
    EXPECT_TRUE(IsWellKnownUDPPort(p)) << p;
  }
}

}  // namespace
}  // namespace ostrel::agent::collectors::etw
