// The rules the remote-access providers run after their tables: who logged on from where, which
// server the Remote Desktop client reached, and why a session ended.

#include "agent/collectors/etw/providers/remote_access.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent/collectors/etw/providers/catalogue.h"
#include "agent/collectors/etw/replay_support.h"

namespace ostrel::agent::collectors::etw::providers {
namespace {

using testing::At;
using testing::LineOf;
using testing::TextAt;

class RemoteAccessTest : public testing::ReplayedEvents {
 protected:
  std::optional<core::Value> replay(const std::shared_ptr<const Provider>& provider, int id, int nth = 0) {
    return Process(*provider, LineOf(lines_, provider->GetName(), id, nth));
  }
  const std::vector<std::string> lines_ = testing::EtwFixtureLines("remote_access.jsonl");
};

TEST_F(RemoteAccessTest, LocalSessionManagerNamesTheUserThePeerAndTheReason) {
  const struct {
    int id, nth;
    const char *sourceIP, *userName, *userDomain, *reason;
  } cases[] = {
      {21, 0, "192.0.2.44", "alice", "CONTOSO", ""},
      // A console logon has no remote peer.
      {21, 1, "", "bob", "CONTOSO", ""},
      {22, 0, "2001:db8::44", "alice", "CONTOSO", ""},
      // Only an address is a source.ip.
      {25, 0, "", "alice", "CONTOSO", ""},
      {40, 0, "", "", "", "Replaced by other connection"},
      // The text as the event writes it, trailing space and all.
      {40, 1, "", "", "", "No license "},
      // Codes the table lacks, or written other than in plain decimal, give no reason.
      {40, 2, "", "", "", ""},
      {40, 3, "", "", "", ""},
  };
  const auto provider = GetLocalSessionManagerProvider();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " #" + std::to_string(c.nth));
    const auto record = replay(provider, c.id, c.nth);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(TextAt(*record, "source.ip"), c.sourceIP);
    EXPECT_EQ(TextAt(*record, "source.address"), c.sourceIP);
    EXPECT_EQ(TextAt(*record, "user.name"), c.userName);
    EXPECT_EQ(TextAt(*record, "user.domain"), c.userDomain);
    EXPECT_EQ(TextAt(*record, "event.reason"), c.reason);
  }
}

TEST_F(RemoteAccessTest, RDPClientNamesTheServerAndWhyTheConnectionEnded) {
  const struct {
    int id, nth;
    const char *address, *ip, *domain, *reason;
  } cases[] = {
      {1024, 0, "10.1.2.3", "10.1.2.3", "", ""},
      {1024, 1, "jump01.contoso.test", "", "jump01.contoso.test", ""},
      {1102, 0, "2001:db8::7", "2001:db8::7", "", ""},
      {1026, 0, "", "", "",
       "The remote computer requires Network Level Authentication, which your computer does not support."},
      // The client's "no error" code is no reason to report.
      {1026, 1, "", "", "", ""},
      {1104, 0, "", "", "", "You no longer have access to Azure RemoteApp."},
  };
  const auto provider = GetRDPClientProvider();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " #" + std::to_string(c.nth));
    const auto record = replay(provider, c.id, c.nth);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(TextAt(*record, "destination.address"), c.address);
    EXPECT_EQ(TextAt(*record, "destination.ip"), c.ip);
    EXPECT_EQ(TextAt(*record, "destination.domain"), c.domain);
    EXPECT_EQ(TextAt(*record, "event.reason"), c.reason);
    // The server is named, never taken for the peer the client is.
    EXPECT_EQ(At(*record, "source.ip"), nullptr);
  }
  const auto named = replay(provider, 1024, 1);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(testing::JSONAt(*named, "destination.size_in_char"), "19");
}

TEST_F(RemoteAccessTest, RDPClientDisconnectReasonsCoverTheClientsCodes) {
  std::vector<uint32_t> codes{1,    2,    3,    260,  262,  264,  266,  516,  522,  772,  778,      1030,
                              1032, 1034, 1796, 1800, 2056, 2308, 2311, 2312, 2567, 2820, 2822,     2823,
                              2825, 3079, 3080, 3335, 3337, 3590, 3591, 3592, 3593, 3847, 3848,     4103,
                              4104, 4359, 4615, 4871, 5127, 6919, 7431, 8711, 9479, 9732, 33554433, 33554434};
  const std::vector<uint32_t> gaps{50331670, 50331677, 50331678, 50331694, 50331697,
                                   50331702, 50331706, 50331715, 50331720};
  for (uint32_t code = 50331649; code <= 50331728; ++code) {
    if (std::find(gaps.begin(), gaps.end(), code) == gaps.end()) codes.push_back(code);
  }
  for (uint32_t code : codes) {
    const std::string_view text = RDPClientDisconnectReason(std::to_string(code));
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_TRUE(text.ends_with(".")) << code << ": " << text;
    EXPECT_EQ(text.find(". "), std::string_view::npos) << code << " has one sentence: " << text;
  }
  for (const char* unknown :
       {"0", "4", "263", "50331670", "50331729", "4294967297", "01", "+1", " 1", "", "x"}) {
    EXPECT_EQ(RDPClientDisconnectReason(unknown), "") << unknown;
  }
  const struct {
    const char* code;
    const char* text;
  } telling[] = {
      {"1", "User-initiated client disconnect."},
      {"2", "User-initiated client logoff."},
      {"3", "Remote Desktop Services session has ended."},
      {"260", "Remote Desktop can't find the computer."},
      {"264", "This computer can't connect to the remote computer."},
      {"2825",
       "The remote computer requires Network Level Authentication, which your computer does not support."},
      {"3591", "This user account has expired."},
      {"33554433", "Failed to reconnect to the remote program."},
      {"50331649",
       "Your computer can't connect to the remote computer because the username or password is not valid."},
      {"50331728", "You no longer have access to Azure RemoteApp."},
  };
  for (const auto& t : telling) EXPECT_EQ(RDPClientDisconnectReason(t.code), t.text) << t.code;
}

TEST_F(RemoteAccessTest, RemoteConnectionManagerNamesTheAuthenticatedUser) {
  const auto provider = GetRemoteConnectionManagerProvider();
  const auto authenticated = replay(provider, 1149);
  ASSERT_TRUE(authenticated.has_value());
  EXPECT_EQ(TextAt(*authenticated, "user.name"), "alice");
  EXPECT_EQ(TextAt(*authenticated, "user.domain"), "CONTOSO");
  EXPECT_EQ(TextAt(*authenticated, "source.ip"), "198.51.100.20");
  EXPECT_EQ(TextAt(*authenticated, "source.address"), "198.51.100.20");

  const auto received = replay(provider, 261);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(At(*received, "user"), nullptr);
  EXPECT_EQ(At(*received, "source"), nullptr);
}

}  // namespace
}  // namespace ostrel::agent::collectors::etw::providers
