// clang-format off
// The filter manager's header needs the base types of windows.h declared before it.
#include <windows.h>
#include <fltuser.h>
// clang-format on

#include <memory>
#include <string>

#include "platform/volume_names.h"
#include "platform/windows/wide.h"
#include "platform/windows/win_error.h"

namespace ostrel::platform {
namespace {

// The filter manager knows every volume it is attached to, which is every local volume, and
// answers from its own table; no handle on the volume is opened.
class WindowsVolumeNames : public VolumeNames {
 public:
  core::Result<std::string> DosName(std::string_view deviceName) override {
    const std::wstring device = windows_impl::Widen(deviceName);
    wchar_t dos[MAX_PATH] = {};
    const HRESULT hr = ::FilterGetDosName(device.c_str(), dos, MAX_PATH);
    if (FAILED(hr)) {
      // The filter manager reports Win32 failures as HRESULTs of the Win32 facility.
      const DWORD code = HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<DWORD>(hr);
      return core::Error::WithCode(
          "FilterGetDosName " + core::Quote(deviceName) + ": " + windows_impl::SystemMessage(code),
          static_cast<int64_t>(hr));
    }
    return windows_impl::Narrow(dos);
  }
};

}  // namespace

std::unique_ptr<VolumeNames> NewVolumeNames(const std::filesystem::path& /*dataDirectory*/) {
  return std::make_unique<WindowsVolumeNames>();
}

}  // namespace ostrel::platform
