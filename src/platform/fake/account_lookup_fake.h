#pragma once
// A scripted account table for tests of the callers of AccountLookup: SIDs added with Add resolve,
// the others fail as an unknown account does, and a scripted failure applies to every lookup. The
// fake counts the lookups it answered.
//
// Thread-safety: safe from any thread (one mutex over the table).

#include <map>
#include <mutex>
#include <string>

#include "platform/account_lookup.h"

namespace ostrel::platform::fake {

class FakeAccountLookup : public AccountLookup {
 public:
  void Add(const std::string& sid, AccountName account);
  // Every lookup fails with `err` until cleared with an empty error.
  void SetFailure(core::Error err);
  int Lookups() const;

  core::Result<AccountName> LookupSID(std::string_view sid) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, AccountName, std::less<>> table_;
  core::Error failure_;
  int lookups_ = 0;
};

}  // namespace ostrel::platform::fake
