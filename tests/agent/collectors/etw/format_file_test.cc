#include "agent/collectors/etw/format_file.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::agent::collectors::etw {
namespace {

TEST(DriveLetterTest, FollowsWindowsVolumeRules) {
  const struct {
    std::string path, volume;
  } cases[] = {
      {R"(C:\Users\x\a.txt)", "C"},
      {"d:relative.txt", "d"},
      {R"(\\server\share\dir\a.txt)", R"(\\server\share)"},
      {"//server/share/a.txt", "//server/share"},
      {R"(\\server\share)", R"(\\server\share)"},
      {R"(\\server)", ""},
      {R"(\\server\)", ""},
      {R"(\\?\C:\Windows\a.dll)", "C"},
      {R"(\\.\D:\x)", "D"},
      {R"(\??\C:\Windows\System32\cmd.exe)", "C"},
      {R"(\\?\UNC\server\share\a.txt)", R"(\\?\UNC\server\share)"},
      {R"(\\?\UNC\server)", ""},
      {R"(\\?\Volume{0b8b3d4c-1}\a.txt)", R"(\\?\Volume{0b8b3d4c-1})"},
      {R"(\\.\pipe\name)", R"(\\.\pipe)"},
      {R"(\Device\HarddiskVolume3\Windows\a.txt)", ""},
      {R"(Windows\a.txt)", ""},
      {"1:\\x", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DriveLetter(c.path), c.volume) << c.path;
}

TEST(RewriteFileTimeTest, RewritesOnlyTheExactForm) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"2024-03-05 08:09:10.250", "2024-03-05T08:09:10.25Z"},
      {"2024-03-05 08:09:10.000", "2024-03-05T08:09:10Z"},
      {"2024-03-05 08:09:10.001", "2024-03-05T08:09:10.001Z"},
      {"2024-02-29 23:59:59.999", "2024-02-29T23:59:59.999Z"},
      // Left alone.
      {"2024-03-05T08:09:10.25Z", "2024-03-05T08:09:10.25Z"},
      {"2023-02-29 08:09:10.250", "2023-02-29 08:09:10.250"},
      {"2024-13-05 08:09:10.250", "2024-13-05 08:09:10.250"},
      {"2024-03-05 24:09:10.250", "2024-03-05 24:09:10.250"},
      {"2024-03-05 08:60:10.250", "2024-03-05 08:60:10.250"},
      {"2024-03-05 08:09:10.25", "2024-03-05 08:09:10.25"},
      {"2024-03-05 08:09:10.2500", "2024-03-05 08:09:10.2500"},
      {"2024-03-05 08:09:10", "2024-03-05 08:09:10"},
      {"2024-3-05 08:09:10.2500", "2024-3-05 08:09:10.2500"},
      {"2024-03-05 08:09:1x.250", "2024-03-05 08:09:1x.250"},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(RewriteFileTime(text), c.in != c.out) << c.in;
    EXPECT_EQ(text, c.out) << c.in;
  }
}

}  // namespace
}  // namespace ostrel::agent::collectors::etw
