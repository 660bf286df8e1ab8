// Linux accounts are user and group IDs; nothing here resolves a Windows security identifier, so
// the lookup answers honestly that it cannot.

#include "platform/account_lookup.h"

namespace ostrel::platform {

const core::Error& ErrAccountLookupUnsupported() {
  static const core::Error kErr =
      core::Error::New("account lookup by security identifier is not supported on this system");
  return kErr;
}

namespace {

class UnsupportedAccountLookup : public AccountLookup {
 public:
  core::Result<AccountName> LookupSID(std::string_view sid) override {
    return core::Error::Wrap("could not look up the account of " + std::string(sid) + ": " +
                                 ErrAccountLookupUnsupported().Message(),
                             ErrAccountLookupUnsupported());
  }
};

}  // namespace

std::unique_ptr<AccountLookup> NewAccountLookup() { return std::make_unique<UnsupportedAccountLookup>(); }

}  // namespace ostrel::platform
