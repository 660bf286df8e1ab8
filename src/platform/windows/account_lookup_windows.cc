// Account lookup on Windows: the SID text made binary (ConvertStringSidToSidW) and named by the
// local security authority (LookupAccountSidW), in the host's language.

#include <string>
#include <vector>

#include "platform/account_lookup.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_api.h"
// After windows_api.h: it needs its definitions.
#include <sddl.h>

namespace ostrel::platform {

const core::Error& ErrAccountLookupUnsupported() {
  static const core::Error kErr =
      core::Error::New("account lookup by security identifier is not supported on this system");
  return kErr;
}

namespace {

// The one place where system error codes of this facility become errors.
core::Error lookupError(std::string_view sid, const char* call, DWORD code) {
  return core::Error::WithCode("could not look up the account of " + std::string(sid) + ": " + call + ": " +
                                   windows_impl::SystemMessage(code),
                               code);
}

class WindowsAccountLookup : public AccountLookup {
 public:
  core::Result<AccountName> LookupSID(std::string_view sid) override {
    // The conversion also takes the two-letter account aliases of the security descriptor language
    // ("SY", "BA") and, on some systems, an empty text; only the S-1-... form is a SID text here.
    if (sid.size() < 2 || (sid[0] != 'S' && sid[0] != 's') || sid[1] != '-') {
      return lookupError(sid, "ConvertStringSidToSidW", ERROR_INVALID_SID);
    }
    PSID binary = nullptr;
    if (!::ConvertStringSidToSidW(windows_impl::Widen(sid).c_str(), &binary)) {
      return lookupError(sid, "ConvertStringSidToSidW", ::GetLastError());
    }
    struct Free {
      PSID p;
      ~Free() { ::LocalFree(p); }
    } freeSid{binary};
    DWORD nameSize = 0, domainSize = 0;
    SID_NAME_USE use;
    ::LookupAccountSidW(nullptr, binary, nullptr, &nameSize, nullptr, &domainSize, &use);
    const DWORD sizing = ::GetLastError();
    if (sizing != ERROR_INSUFFICIENT_BUFFER) return lookupError(sid, "LookupAccountSidW", sizing);
    std::vector<wchar_t> name(nameSize + 1), domain(domainSize + 1);
    nameSize = static_cast<DWORD>(name.size());
    domainSize = static_cast<DWORD>(domain.size());
    if (!::LookupAccountSidW(nullptr, binary, name.data(), &nameSize, domain.data(), &domainSize, &use)) {
      return lookupError(sid, "LookupAccountSidW", ::GetLastError());
    }
    return AccountName{windows_impl::NarrowZ(domain.data()), windows_impl::NarrowZ(name.data())};
  }
};

}  // namespace

std::unique_ptr<AccountLookup> NewAccountLookup() { return std::make_unique<WindowsAccountLookup>(); }

}  // namespace ostrel::platform
