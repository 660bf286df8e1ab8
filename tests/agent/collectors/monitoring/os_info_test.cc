#include "platform/os/os_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/os/linux/os_info_linux.h"

namespace ostrel::platform {
namespace {

TEST(ApplyOSRelease, ReadsNamesAndVersion) {
  struct Case {
    const char* name;
    const char* text;
    const char* wantName;
    const char* wantFull;
    const char* wantVersion;
  };
  const Case cases[] = {
      {"debian",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux", "Debian GNU/Linux 12 (bookworm)", "12"},
      {"unquoted, comments and blanks", "# distribution\n\nNAME=Alpine\nVERSION_ID=3.19.1\n", "Alpine",
       "Alpine", "3.19.1"},
      {"only PRETTY_NAME", "PRETTY_NAME='Arch Linux'\n", "Arch Linux", "Arch Linux", ""},
      {"shell escapes", R"(NAME="The \"Best\" OS \\ \$HOME")", R"(The "Best" OS \ $HOME)",
       R"(The "Best" OS \ $HOME)", ""},
      {"CRLF and spaces around", "NAME = \"Fedora Linux\"\r\nVERSION_ID=39\r\n", "Fedora Linux",
       "Fedora Linux", "39"},
      {"nothing usable", "garbage\n=x\nID=debian\n", "", "", ""},
  };
  for (const Case& c : cases) {
    OSIdentity id;
    ApplyOSRelease(c.text, id);
    EXPECT_EQ(id.name, c.wantName) << c.name;
    EXPECT_EQ(id.full, c.wantFull) << c.name;
    EXPECT_EQ(id.version, c.wantVersion) << c.name;
  }
}

TEST(ReadOSIdentityFrom, UsesFirstReadableFileAndAlwaysTheOSWord) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "os_info_test";
  std::filesystem::create_directories(dir);
  const std::string second = (dir / "os-release").string();
  std::ofstream(second) << "NAME=Second\nVERSION_ID=2\n";

  const OSIdentity found = ReadOSIdentityFrom({(dir / "missing").string(), second});
  EXPECT_EQ(found.name, "Second");
  EXPECT_EQ(found.version, "2");
  EXPECT_EQ(found.family, "linux");
  EXPECT_FALSE(found.kernel.empty());

  const OSIdentity none = ReadOSIdentityFrom({(dir / "missing").string()});
  EXPECT_EQ(none.family, "linux");
  EXPECT_EQ(none.platform, "linux");
  EXPECT_EQ(none.type, "linux");
  EXPECT_TRUE(none.name.empty() && none.full.empty() && none.version.empty());
  std::filesystem::remove_all(dir);
}

TEST(ArchitectureFromMachine, UsesTheEventSpelling) {
  EXPECT_EQ(ArchitectureFromMachine("x86_64"), "amd64");
  EXPECT_EQ(ArchitectureFromMachine("aarch64"), "arm64");
  EXPECT_EQ(ArchitectureFromMachine("i686"), "386");
  EXPECT_EQ(ArchitectureFromMachine("armv7l"), "arm");
  EXPECT_EQ(ArchitectureFromMachine("mips64"), "mips64");
}

}  // namespace
}  // namespace ostrel::platform
