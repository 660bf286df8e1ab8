// Account names and drive names of the Windows binding, against what the system itself answers for
// the same objects.

#include <gtest/gtest.h>

#include <string>

#include "platform/account_lookup.h"
#include "platform/volume_names.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_api.h"

namespace ostrel::platform {
namespace {

TEST(WindowsAccountLookupTest, WellKnownAccounts) {
  const auto lookup = NewAccountLookup();
  // The English names; a host in another language names them in its own.
  const struct {
    const char* sid;
    const char* domain;
    const char* name;
  } cases[] = {
      {"S-1-5-18", "NT AUTHORITY", "SYSTEM"},
      {"S-1-5-32-544", "BUILTIN", "Administrators"},
  };
  for (const auto& c : cases) {
    auto account = lookup->LookupSID(c.sid);
    ASSERT_TRUE(account.ok()) << c.sid << ": " << account.error().Message();
    EXPECT_EQ(account->Domain, c.domain) << c.sid;
    EXPECT_EQ(account->Name, c.name) << c.sid;
  }
}

TEST(WindowsAccountLookupTest, TextThatIsNoSIDFailsNamingIt) {
  const auto lookup = NewAccountLookup();
  for (const char* sid : {"", "not a sid", "SY", "S-1-x"}) {
    auto account = lookup->LookupSID(sid);
    ASSERT_FALSE(account.ok()) << sid;
    EXPECT_EQ(
        account.error().Message().rfind("could not look up the account of " + std::string(sid) + ": ", 0), 0u)
        << account.error().Message();
    EXPECT_FALSE(core::Is(account.error(), ErrAccountLookupUnsupported()));
  }
}

TEST(WindowsVolumeNamesTest, EveryDriveLetterNamesItsDevice) {
  const auto volumes = NewVolumeNames("");
  const DWORD drives = ::GetLogicalDrives();
  int checked = 0;
  for (int i = 0; i < 26; ++i) {
    if (!(drives & (1u << i))) continue;
    const std::string letter = std::string(1, static_cast<char>('A' + i)) + ":";
    wchar_t target[MAX_PATH * 2] = {};
    if (::QueryDosDeviceW(windows_impl::Widen(letter).c_str(), target, MAX_PATH * 2) == 0) continue;
    const std::string device = windows_impl::NarrowZ(target);
    // Only volume devices: a letter may also stand for a folder (subst) or a network share.
    if (device.rfind("\\Device\\", 0) != 0) continue;
    auto name = volumes->DosName(device);
    ASSERT_TRUE(name.ok()) << device << ": " << name.error().Message();
    EXPECT_EQ(*name, letter) << device;
    ++checked;
  }
  EXPECT_GT(checked, 0) << "no drive letter names a volume device";
}

TEST(WindowsVolumeNamesTest, UnknownDeviceFails) {
  auto name = NewVolumeNames("")->DosName("\\Device\\NoSuchVolume77");
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error().Message().rfind("no drive name for \\Device\\NoSuchVolume77", 0), 0u)
      << name.error().Message();
}

}  // namespace
}  // namespace ostrel::platform
