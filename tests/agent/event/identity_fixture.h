#pragma once
// Fixed identity values for record tests.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "agent/config/identity.h"
#include "platform/os_type.h"

namespace ostrel::agent::event::test {

class IdentityFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    config::SetAgentID("agent-1");
    config::SetHostname("host-a");
    config::SetHostIPs({"10.0.0.5", "fe80::1"});
  }
  static std::string AgentMember() {
    return R"("agent":{"id":"agent-1","version":")" + std::string(config::AgentVersion()) + R"("})";
  }
  static std::string HostMember() {
    return R"("host":{"os":{"type":")" + std::string(platform::OSType()) +
           R"("},"hostname":"host-a","ip":["10.0.0.5","fe80::1"]})";
  }
  static std::string Defaults() { return AgentMember() + "," + HostMember(); }
  // `text` with $A and $H replaced by the default "agent" and "host" members.
  static std::string Expand(std::string text) {
    for (auto [mark, value] :
         {std::pair<std::string, std::string>{"$A", AgentMember()}, {"$H", HostMember()}}) {
      for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    }
    return text;
  }
};

}  // namespace ostrel::agent::event::test
