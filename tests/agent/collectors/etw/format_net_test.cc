#include "agent/collectors/etw/format_net.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ostrel::agent::collectors::etw {
namespace {

TEST(CanonicalIPTest, WritesTheCanonicalForm) {
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"255.255.255.255", "255.255.255.255"},
      {"0.0.0.0", "0.0.0.0"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"::FFFF:0a01:0203", "10.1.2.3"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"fe80::1:0:0:0:1", "fe80:0:0:1::1"},              // the longer run wins
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      // Refused.
      {"", std::nullopt},
      {"-", std::nullopt},
      {"localhost", std::nullopt},
      {"10.1.2", std::nullopt},
      {"10.1.2.3.4", std::nullopt},
      {"10.1.2.256", std::nullopt},
      {"010.1.2.3", std::nullopt},
      {" 10.1.2.3", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4:5:6:7:8::", std::nullopt},
      {"1::2::3", std::nullopt},
      {"12345::1", std::nullopt},
      {"1:2:3:4:5:6:7", std::nullopt},
      {"1:", std::nullopt},
      {":1", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"[::1]", std::nullopt},
      {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalIP(c.in), c.out) << c.in;
}

TEST(RequestURITest, ReadsRequestTargets) {
  const struct {
    std::string in;
    std::string scheme, host, path;
  } accepted[] = {
      {"https://files.example.com:8443/a/b", "https", "files.example.com:8443", "/a/b"},
      {"HTTP://Example.com/x?q=1&r=2", "http", "Example.com", "/x"},
      {"http://user:pw@example.com/", "http", "example.com", "/"},
      {"http://[2001:db8::1]:80/p", "http", "[2001:db8::1]:80", "/p"},
      {"http://example.com", "http", "example.com", ""},
      {"http://example.com:/p", "http", "example.com:", "/p"},
      {"/a%20b/c#frag", "", "", "/a b/c#frag"},
      {"//not-a-host/p", "", "", "//not-a-host/p"},
      {"mailto:someone@example.com", "mailto", "", ""},
      {"*", "", "", "*"},
  };
  for (const auto& c : accepted) {
    const auto uri = ParseRequestURI(c.in);
    ASSERT_TRUE(uri.has_value()) << c.in;
    EXPECT_EQ(uri->Scheme, c.scheme) << c.in;
    EXPECT_EQ(uri->Host, c.host) << c.in;
    EXPECT_EQ(uri->Path, c.path) << c.in;
  }
  for (const std::string bad : {"", "a/b", "example.com/x", ":x", "http://example.com:80a/",
                                "http://exa mple.com/", "/a%2", "/a%zz", "http://h/\x01", "http://[::1/"}) {
    EXPECT_FALSE(ParseRequestURI(bad).has_value()) << bad;
  }
}

TEST(SplitHostPortTest, SplitsOnlyWhenThereIsAPort) {
  const struct {
    std::string in;
    std::optional<std::pair<std::string, std::string>> out;
  } cases[] = {
      {"example.com:8443", std::pair{"example.com", "8443"}},
      {"example.com:", std::pair{"example.com", ""}},
      {"[::1]:443", std::pair{"::1", "443"}},
      {"example.com", std::nullopt},
      {"[::1]", std::nullopt},
      {"::1", std::nullopt},
      {"[::1]x:1", std::nullopt},
      {"a]:1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = SplitHostPort(c.in);
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in;
    if (!got) continue;
    EXPECT_EQ(got->Host, c.out->first) << c.in;
    EXPECT_EQ(got->Port, c.out->second) << c.in;
  }
}

}  // namespace
}  // namespace ostrel::agent::collectors::etw
