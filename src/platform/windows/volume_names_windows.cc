// Drive names on Windows: the filter manager's FilterGetDosName, and where the filter manager is
// not there to ask (fltlib absent, the service stopped) the DOS device table itself: each drive
// letter's target (QueryDosDeviceW) compared with the device name.

#include <iterator>
#include <string>

#include "platform/volume_names.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_api.h"

namespace ostrel::platform {
namespace {

using windows_impl::Narrow;
using windows_impl::Widen;

using FilterGetDosNameFn = HRESULT(WINAPI*)(LPCWSTR volumeName, LPWSTR dosName, DWORD dosNameChars);

// fltlib is resolved by name, from the system directory only: it is not on every system. Wine's
// fltlib exports FilterGetDosName as a stub that raises an exception when called, so under Wine
// (recognised by the version export of its ntdll) only the device table answers.
FilterGetDosNameFn filterGetDosName() {
  static const FilterGetDosNameFn fn = []() -> FilterGetDosNameFn {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll && ::GetProcAddress(ntdll, "wine_get_version")) return nullptr;
    HMODULE fltlib = ::LoadLibraryExW(L"fltlib.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    FARPROC proc = fltlib ? ::GetProcAddress(fltlib, "FilterGetDosName") : nullptr;
    return reinterpret_cast<FilterGetDosNameFn>(reinterpret_cast<void (*)()>(proc));
  }();
  return fn;
}

bool sameTextIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

// The one place where the status codes of this facility become errors.
core::Error volumeError(std::string_view deviceName, const std::string& reason, int64_t code) {
  return core::Error::WithCode("no drive name for " + std::string(deviceName) + ": " + reason, code);
}

class WindowsVolumeNames : public VolumeNames {
 public:
  core::Result<std::string> DosName(std::string_view deviceName) override {
    const std::wstring device = Widen(deviceName);
    std::string filterReason = "the filter manager cannot be asked";
    if (auto fn = filterGetDosName()) {
      wchar_t dos[MAX_PATH] = {};
      const HRESULT hr = fn(device.c_str(), dos, MAX_PATH);
      if (SUCCEEDED(hr) && dos[0]) return windows_impl::NarrowZ(dos);
      filterReason = "FilterGetDosName: " + windows_impl::SystemMessage(static_cast<uint32_t>(hr));
    }
    // Each drive letter's first target; a device name is the target of at most one letter.
    const DWORD drives = ::GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
      if (!(drives & (1u << i))) continue;
      const wchar_t letter[3] = {static_cast<wchar_t>(L'A' + i), L':', L'\0'};
      wchar_t target[MAX_PATH * 2] = {};
      if (::QueryDosDeviceW(letter, target, static_cast<DWORD>(std::size(target))) == 0) continue;
      if (sameTextIgnoringCase(target, device)) return Narrow(letter);
    }
    return volumeError(deviceName, filterReason + "; no drive letter names it", ERROR_FILE_NOT_FOUND);
  }
};

}  // namespace

std::unique_ptr<VolumeNames> NewVolumeNames(const std::filesystem::path&) {
  return std::make_unique<WindowsVolumeNames>();
}

}  // namespace ostrel::platform
