// clang-format off
// The socket headers come first: windows.h would otherwise bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
// clang-format on

#include <string>
#include <vector>

#include "platform/host_info.h"
#include "platform/windows/wide.h"
#include "platform/windows/win_error.h"

namespace ostrel::platform {
namespace {

using windows_impl::Narrow;
using windows_impl::SystemMessage;

core::Error callError(const std::string& call, DWORD code) {
  return core::Error::WithCode(call + ": " + SystemMessage(code), static_cast<int64_t>(code));
}

std::string trimSpace(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace

core::Result<std::string> MachineID() {
  // The 64-bit view of the key: a 32-bit view would be redirected to a copy without the value.
  wchar_t buf[128] = {};
  DWORD size = sizeof buf;
  const LSTATUS rc = ::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                                    RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buf, &size);
  if (rc != ERROR_SUCCESS) return callError("RegGetValueW MachineGuid", static_cast<DWORD>(rc));
  std::string id = trimSpace(Narrow(buf));
  if (id.empty()) return core::Error::New("RegGetValueW MachineGuid: the value is empty");
  return id;
}

core::Result<std::string> HostName() {
  DWORD n = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &n);
  std::wstring name(n, L'\0');
  if (n == 0 || !::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &n)) {
    return callError("GetComputerNameExW", ::GetLastError());
  }
  name.resize(n);
  return Narrow(name);
}

core::Result<std::vector<std::string>> InterfaceAddresses() {
  // The documented way: start with a buffer of 15 KB and grow it to the size the call asks for,
  // as the table may grow between two calls.
  ULONG size = 15 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC,
                                GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<std::string>{};
  if (rc != ERROR_SUCCESS) return callError("GetAdaptersAddresses", rc);
  std::vector<std::string> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    for (IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      char text[INET6_ADDRSTRLEN] = {};
      const void* addr = nullptr;
      if (sa->sa_family == AF_INET) {
        addr = &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
      } else if (sa->sa_family == AF_INET6) {
        addr = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
      } else {
        continue;
      }
      if (!::inet_ntop(sa->sa_family, addr, text, sizeof text)) continue;
      out.push_back(std::string(text) + "/" + std::to_string(u->OnLinkPrefixLength));
    }
  }
  return out;
}

}  // namespace ostrel::platform
