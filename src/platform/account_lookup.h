#pragma once
// The account a security identifier (SID) names, for the agent's few comparisons against
// well-known accounts (the local system account, S-1-5-18). LookupAccountSidW on Windows.
//
// This platform has no security identifiers: its lookup always fails with an error that
// core::Is() matches against ErrAccountLookupUnsupported(), and callers fall back to the documented
// Windows name of the account they asked for.
//
// Thread-safety: an AccountLookup may be shared between threads.

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace ostrel::platform {

// "account lookup by security identifier is not supported on this system".
const core::Error& ErrAccountLookupUnsupported();

// An account as the system names it: "NT AUTHORITY" and "SYSTEM" for S-1-5-18 on an English host.
struct AccountName {
  std::string Domain;
  std::string Name;
};

class AccountLookup {
 public:
  virtual ~AccountLookup() = default;
  // The account `sid` (text form, "S-1-5-18") names on this host.
  [[nodiscard]] virtual core::Result<AccountName> LookupSID(std::string_view sid) = 0;
};

// The host's facility.
std::unique_ptr<AccountLookup> NewAccountLookup();

}  // namespace ostrel::platform
