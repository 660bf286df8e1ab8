#include "core/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace ostrel::core {
namespace {

TEST(UuidTest, Version5MatchesKnownVectors) {
  // DNS namespace, "www.example.com" (well-known test vector).
  auto dns = Uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(dns.ok());
  EXPECT_EQ(Uuid::NewV5(*dns, "www.example.com").String(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  EXPECT_EQ(Uuid::NewV5(*dns, "python.org").String(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

TEST(UuidTest, Version4IsRandomWithVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    Uuid u = Uuid::NewV4();
    EXPECT_EQ(u.Version(), 4);
    EXPECT_EQ(u.Bytes()[8] & 0xc0, 0x80);
    seen.insert(u.String());
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UuidTest, ParseForms) {
  auto braced = Uuid::Parse("{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}");
  ASSERT_TRUE(braced.ok());
  EXPECT_EQ(braced->String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  for (const char* bad : {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
                          "gba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    EXPECT_FALSE(Uuid::Parse(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace ostrel::core
