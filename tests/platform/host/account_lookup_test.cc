// Security identifiers do not exist on this platform: the lookup says so instead of guessing an
// account.

#include "platform/account_lookup.h"

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

TEST(AccountLookupTest, EverySIDIsUnsupportedHere) {
  const auto lookup = NewAccountLookup();
  for (const char* sid : {"S-1-5-18", "S-1-5-32-544", "not a sid"}) {
    const auto account = lookup->LookupSID(sid);
    ASSERT_FALSE(account.ok()) << sid;
    EXPECT_TRUE(core::Is(account.error(), ErrAccountLookupUnsupported())) << account.error().Message();
    EXPECT_EQ(account.error().Message(), "could not look up the account of " + std::string(sid) +
                                             ": account lookup by security identifier is not supported on "
                                             "this system");
  }
}

}  // namespace
}  // namespace ostrel::platform
