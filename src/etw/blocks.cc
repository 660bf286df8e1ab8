#include "etw/blocks.h"

#include "platform/etw/layout.h"

namespace ostrel::etw {

namespace pe = platform::etw;

bool IsExtendedFlag(EnableFlag flag) {
  for (EnableFlag f : kExtendedFlags) {
    if (f == flag) return true;
  }
  return false;
}

int WindowsVersionCode(uint32_t major, uint32_t minor) {
  if (major > 6) return 4;
  if (major == 6 && minor >= 2) return 3;
  if (major == 6 && minor == 1) return 2;
  if (major == 6) return 1;
  return 0;
}

std::vector<uint8_t> generateTraceProperties(const SessionOptions& options, size_t nameUnits,
                                             int windowsVersion) {
  std::vector<uint8_t> b(pe::kPropertiesSize + 2 * nameUnits, 0);
  pe::Store<uint32_t>(b.data(), pe::kWnodeBufferSize, static_cast<uint32_t>(b.size()));
  pe::Store<uint32_t>(b.data(), pe::kWnodeClientContext, 1);
  pe::Store<uint32_t>(b.data(), pe::kWnodeFlags, 0x20000);
  uint32_t mode = kRealTimeMode;
  for (LogFileMode m : options.LogFileModes) {
    // Before Windows 8 there is no system-logger mode: such sessions are the kernel logger.
    if (m == kSystemLoggerMode && windowsVersion <= 2) continue;
    mode |= m;
  }
  pe::Store<uint32_t>(b.data(), pe::kLogFileMode, mode);
  uint32_t flags = 0;
  for (EnableFlag f : options.Flags) {
    if (!IsExtendedFlag(f)) flags |= f;
  }
  pe::Store<uint32_t>(b.data(), pe::kEnableFlags, flags);
  return b;
}

std::vector<uint8_t> QueryPropertiesBlock() {
  std::vector<uint8_t> b(2168, 0);
  pe::Store<uint32_t>(b.data(), pe::kWnodeBufferSize, 2168);
  pe::Store<uint32_t>(b.data(), pe::kLogFileNameOffset, 1144);
  pe::Store<uint32_t>(b.data(), pe::kLoggerNameOffset, 120);
  return b;
}

std::vector<uint8_t> KillPropertiesBlock(size_t nameUnits) {
  std::vector<uint8_t> b(2 * nameUnits + 1144, 0);
  pe::Store<uint32_t>(b.data(), pe::kWnodeBufferSize, static_cast<uint32_t>(b.size()));
  return b;
}

EnableParameters BuildEnableParameters(uint32_t enableProperty,
                                       const std::vector<FilterDescriptor>& filters) {
  EnableParameters p;
  p.bytes.assign(pe::kEnableParametersSize + filters.size() * pe::kFilterDescriptorSize, 0);
  uint8_t* b = p.bytes.data();
  pe::Store<uint32_t>(b, pe::kEnableVersion, 2);
  pe::Store<uint32_t>(b, pe::kEnableProperty, enableProperty);
  if (!filters.empty()) {
    uint8_t* desc = b + pe::kEnableParametersSize;
    for (size_t i = 0; i < filters.size(); ++i) {
      uint8_t* d = desc + i * pe::kFilterDescriptorSize;
      pe::StorePointer(d, pe::kFilterPtr, filters[i].Ptr);
      pe::Store<uint32_t>(d, pe::kFilterSize, filters[i].Size);
      pe::Store<uint32_t>(d, pe::kFilterType, filters[i].Type);
    }
    pe::StorePointer(b, pe::kEnableFilterDesc, desc);
    pe::Store<uint32_t>(b, pe::kEnableFilterDescCount, static_cast<uint32_t>(filters.size()));
  }
  return p;
}

}  // namespace ostrel::etw
