// The identity of Windows as the statistics events report it, from the registry's CurrentVersion
// key:
//   name     ProductName ("Windows 10 Pro")
//   full     ProductName and DisplayVersion ("Windows 10 Pro 22H2"), or ProductName alone
//   version  major.minor.build ("10.0.19045"), or CurrentVersion.CurrentBuild before Windows 10
//   kernel   the version with the update build revision ("10.0.19045.3803") when it is kept
// Windows 11 still writes "Windows 10" in ProductName; its builds (22000 and later) say otherwise.

#include <charconv>
#include <string>

#include "platform/os/os_info.h"
#include "platform/os_type.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_api.h"

namespace ostrel::platform {
namespace {

const wchar_t kCurrentVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

std::string readText(const wchar_t* value) {
  wchar_t text[256] = {};
  DWORD size = sizeof text;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, kCurrentVersionKey, value, RRF_RT_REG_SZ, nullptr, text, &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  return windows_impl::NarrowZ(text);
}

bool readNumber(const wchar_t* value, DWORD& out) {
  DWORD size = sizeof out;
  return ::RegGetValueW(HKEY_LOCAL_MACHINE, kCurrentVersionKey, value, RRF_RT_REG_DWORD, nullptr, &out,
                        &size) == ERROR_SUCCESS;
}

}  // namespace

OSIdentity ReadOSIdentity() {
  OSIdentity id;
  id.family = id.platform = id.type = std::string(OSType());
  std::string product = readText(L"ProductName");
  std::string build = readText(L"CurrentBuildNumber");
  if (build.empty()) build = readText(L"CurrentBuild");
  DWORD major = 0, minor = 0, revision = 0;
  const bool numbered = readNumber(L"CurrentMajorVersionNumber", major) &&
                        readNumber(L"CurrentMinorVersionNumber", minor) && !build.empty();
  if (numbered) {
    id.version = std::to_string(major) + "." + std::to_string(minor) + "." + build;
    if (readNumber(L"UBR", revision)) id.kernel = id.version + "." + std::to_string(revision);
  } else if (const std::string current = readText(L"CurrentVersion"); !current.empty()) {
    id.version = build.empty() ? current : current + "." + build;
  }
  if (id.kernel.empty()) id.kernel = id.version;
  const std::string windows10 = "Windows 10";
  unsigned long buildNumber = 0;
  std::from_chars(build.data(), build.data() + build.size(), buildNumber);
  if (product.rfind(windows10, 0) == 0 && buildNumber >= 22000) {
    product.replace(0, windows10.size(), "Windows 11");
  }
  id.name = product;
  id.full = product;
  if (const std::string display = readText(L"DisplayVersion"); !display.empty() && !product.empty()) {
    id.full += " " + display;
  }
  return id;
}

std::string Architecture() {
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "amd64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "arm64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "386";
    case PROCESSOR_ARCHITECTURE_ARM:
      return "arm";
    default:
      // The system has no name for the others, only its number.
      return std::to_string(info.wProcessorArchitecture);
  }
}

}  // namespace ostrel::platform
