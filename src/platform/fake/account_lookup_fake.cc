#include "platform/fake/account_lookup_fake.h"

namespace ostrel::platform::fake {

void FakeAccountLookup::Add(const std::string& sid, AccountName account) {
  std::lock_guard lock(mu_);
  table_[sid] = std::move(account);
}

void FakeAccountLookup::SetFailure(core::Error err) {
  std::lock_guard lock(mu_);
  failure_ = std::move(err);
}

int FakeAccountLookup::Lookups() const {
  std::lock_guard lock(mu_);
  return lookups_;
}

core::Result<AccountName> FakeAccountLookup::LookupSID(std::string_view sid) {
  std::lock_guard lock(mu_);
  ++lookups_;
  if (failure_) return failure_;
  const auto it = table_.find(sid);
  // What LookupAccountSidW reports for a SID without an account (ERROR_NONE_MAPPED).
  if (it == table_.end())
    return core::Error::WithCode("No mapping between account names and security IDs was done.", 1332);
  return it->second;
}

}  // namespace ostrel::platform::fake
