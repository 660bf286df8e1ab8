#include "agent/logstail/pattern.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "logstail_test_util.h"

namespace ostrel::agent::logstail {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(MatchElementTest, Wildcards) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"*.log", "app.log", true},    {"*.log", "app.log.1", false}, {"*", "", true},
      {"a*b*c", "aXbYbZc", true},    {"a*b*c", "aXbYbZ", false},    {"?.log", "a.log", true},
      {"?.log", "ab.log", false},    {"?.log", "é.log", true},      {"[abc].log", "b.log", true},
      {"[abc].log", "d.log", false}, {"[a-c]x", "cx", true},        {"[^a-c]x", "cx", false},
      {"[!a-c]x", "dx", true},       {"app.log", "app.log", true},  {"app.log", "App.log", false},
      {"*[0-9]", "log7", true},      {"*[0-9]", "log", false},
  };
  for (const Case& c : cases) {
    auto r = MatchElement(c.pattern, c.name);
    ASSERT_TRUE(r.ok()) << c.pattern;
    EXPECT_EQ(*r, c.match) << c.pattern << " vs " << c.name;
  }
}

TEST(MatchElementTest, MalformedClassesAreErrors) {
  for (const char* p : {"[", "[abc", "a[", "[]", "[]]", "[^]", "x[a-"}) {
    auto r = MatchElement(p, "a");
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_TRUE(core::Is(r.error(), ErrBadPattern())) << p;
    EXPECT_EQ(r.error().Message(), "syntax error in pattern");
  }
}

TEST(ExpandPatternTest, MatchesWithinOneElementSortedFilesOnly) {
  TempDir dir;
  std::filesystem::create_directories(dir / "logs/sub");
  std::filesystem::create_directories(dir / "logs/dir.log");
  std::filesystem::create_directories(dir / "other");
  for (const char* f : {"logs/b.log", "logs/a.log", "logs/c.txt", "logs/sub/d.log", "other/e.log"}) {
    WriteFile(dir / f, "x\n");
  }
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"logs/*.log", {"logs/a.log", "logs/b.log"}},  // dir.log is a directory; sub/ is not crossed
      {"logs/?.*", {"logs/a.log", "logs/b.log", "logs/c.txt"}},
      {"*/[ae].log", {"logs/a.log", "other/e.log"}},
      {"logs/*/d.log", {"logs/sub/d.log"}},
      {"logs/a.log", {"logs/a.log"}},
      {"logs/missing.log", {}},
      {"nodir/*.log", {}},
  };
  for (const Case& c : cases) {
    auto got = ExpandPattern(dir / c.pattern);
    ASSERT_TRUE(got.ok()) << c.pattern;
    std::vector<std::string> want;
    for (const std::string& w : c.want) want.push_back(dir / w);
    EXPECT_EQ(*got, want) << c.pattern;
  }
  auto bad = ExpandPattern(dir / "logs/[.log");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(core::Is(bad.error(), ErrBadPattern()));
}

}  // namespace
}  // namespace ostrel::agent::logstail
