#include "platform/etw/linux/tdh_standin.h"

// The stand-in also serves the tracing test double of the Windows build, where the address
// formatter is Winsock's.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/etw/layout.h"

namespace ostrel::platform::etw {

namespace {

constexpr Status kErrorNotSupported = 50;
constexpr size_t kMaxFailedMarkers = 64;

struct ThreadState {
  SyntheticRecord* current = nullptr;
  const uint8_t* failedMarkers[kMaxFailedMarkers] = {};
  size_t failedCount = 0;
  std::u16string text;  // reused between calls: formatting allocates nothing in steady state
};

ThreadState& state() {
  thread_local ThreadState s;
  return s;
}

SyntheticRecord* recordFor(const uint8_t* record) {
  SyntheticRecord* r = state().current;
  return r != nullptr && r->record.data() == record ? r : nullptr;
}

bool markerFailed(const uint8_t* at) {
  const ThreadState& s = state();
  for (size_t i = 0; i < s.failedCount; ++i) {
    if (s.failedMarkers[i] == at) return true;
  }
  return false;
}

void appendAscii(std::u16string& out, const char* s) {
  for (; *s; ++s) out.push_back(static_cast<char16_t>(*s));
}

void appendUnsigned(std::u16string& out, uint64_t v, bool hex) {
  char buf[32];
  if (hex) {
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  } else {
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
  }
  appendAscii(out, buf);
}

void appendSigned(std::u16string& out, int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  appendAscii(out, buf);
}

bool lookupMap(const uint8_t* map, uint64_t value, std::u16string& out) {
  const auto count = Load<uint32_t>(map, 0);
  size_t off = 4;
  for (uint32_t i = 0; i < count; ++i) {
    const auto v = Load<uint32_t>(map, off);
    const auto units = Load<uint16_t>(map, off + 4);
    if (v == value) {
      for (uint16_t k = 0; k < units; ++k) out.push_back(Load<char16_t>(map, off + 6 + 2 * k));
      return true;
    }
    off += 6 + 2 * size_t{units};
  }
  return false;
}

// Formats one value into `out`; returns the status and the bytes consumed.
Status formatValue(const uint8_t* mapInfo, uint32_t pointerSize, uint16_t inType, uint16_t outType,
                   uint16_t length, uint16_t avail, const uint8_t* data, std::u16string& out,
                   uint16_t& consumed) {
  auto need = [&](size_t n) { return data != nullptr && avail >= n; };
  uint64_t integer = 0;
  bool isSigned = false;
  size_t width = 0;
  switch (inType) {
    case kInTypeUnicodeString: {
      size_t units = 0;
      const size_t maxUnits = avail / 2;
      if (length > 0) {
        if (length > maxUnits) return kErrorInvalidParameter;
        for (; units < length; ++units) out.push_back(Load<char16_t>(data, 2 * units));
        consumed = static_cast<uint16_t>(2 * units);
        return kSuccess;
      }
      while (units < maxUnits && Load<char16_t>(data, 2 * units) != 0) {
        out.push_back(Load<char16_t>(data, 2 * units));
        ++units;
      }
      consumed = static_cast<uint16_t>(2 * (units < maxUnits ? units + 1 : units));
      return kSuccess;
    }
    case kInTypeAnsiString: {
      size_t n = 0;
      const size_t limit = length > 0 ? (length < avail ? length : avail) : avail;
      while (n < limit && data[n] != 0) out.push_back(static_cast<char16_t>(data[n++]));
      consumed = static_cast<uint16_t>(length > 0 ? limit : (n < avail ? n + 1 : n));
      return kSuccess;
    }
    case kInTypeInt8:
      isSigned = true;
      [[fallthrough]];
    case kInTypeUInt8:
      width = 1;
      break;
    case kInTypeInt16:
      isSigned = true;
      [[fallthrough]];
    case kInTypeUInt16:
      width = 2;
      break;
    case kInTypeInt32:
      isSigned = true;
      [[fallthrough]];
    case kInTypeUInt32:
    case kInTypeHexInt32:
      width = 4;
      break;
    case kInTypeInt64:
      isSigned = true;
      [[fallthrough]];
    case kInTypeUInt64:
    case kInTypeHexInt64:
      width = 8;
      break;
    case kInTypePointer:
      width = pointerSize;
      break;
    case kInTypeBoolean:
      if (!need(4)) return kErrorInvalidParameter;
      appendAscii(out, Load<uint32_t>(data, 0) != 0 ? "true" : "false");
      consumed = 4;
      return kSuccess;
    case kInTypeGuid: {
      if (!need(16)) return kErrorInvalidParameter;
      char buf[48];
      std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                    Load<uint32_t>(data, 0), Load<uint16_t>(data, 4), Load<uint16_t>(data, 6), data[8],
                    data[9], data[10], data[11], data[12], data[13], data[14], data[15]);
      appendAscii(out, buf);
      consumed = 16;
      return kSuccess;
    }
    case kInTypeBinary: {
      if (!need(length)) return kErrorInvalidParameter;
      if (outType == kOutTypeIpv6) {
        if (length != 16) return kErrorInvalidParameter;
        char buf[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, data, buf, sizeof buf) == nullptr) return kErrorInvalidParameter;
        appendAscii(out, buf);
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        appendAscii(out, "0x");
        for (uint16_t i = 0; i < length; ++i) {
          out.push_back(static_cast<char16_t>(kHex[data[i] >> 4]));
          out.push_back(static_cast<char16_t>(kHex[data[i] & 15]));
        }
      }
      consumed = length;
      return kSuccess;
    }
    default:
      return kErrorNotSupported;
  }
  if (!need(width)) return kErrorInvalidParameter;
  switch (width) {
    case 1:
      integer = data[0];
      break;
    case 2:
      integer = Load<uint16_t>(data, 0);
      break;
    case 4:
      integer = Load<uint32_t>(data, 0);
      break;
    default:
      integer = Load<uint64_t>(data, 0);
      break;
  }
  consumed = static_cast<uint16_t>(width);
  if (mapInfo != nullptr) {
    if (!lookupMap(mapInfo, integer, out)) return kErrorEvtInvalidEventData;
    return kSuccess;
  }
  if (outType == kOutTypeIpv4 && width == 4) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, data, buf, sizeof buf);
    appendAscii(out, buf);
  } else if (inType == kInTypePointer || inType == kInTypeHexInt32 || inType == kInTypeHexInt64 ||
             outType == kOutTypeHexInt32) {
    appendUnsigned(out, integer, true);
  } else if (isSigned) {
    const int64_t v = width == 1   ? static_cast<int8_t>(integer)
                      : width == 2 ? static_cast<int16_t>(integer)
                      : width == 4 ? static_cast<int32_t>(integer)
                                   : static_cast<int64_t>(integer);
    appendSigned(out, v);
  } else {
    appendUnsigned(out, integer, false);
  }
  return kSuccess;
}

}  // namespace

TdhStandIn::Scope::Scope(SyntheticRecord& record) : previous_(state().current) {
  state().current = &record;
  state().failedCount = 0;
}
TdhStandIn::Scope::~Scope() {
  state().current = previous_;
  state().failedCount = 0;
}

void TdhStandIn::WithRecord(SyntheticRecord& record, const std::function<void()>& deliver) {
  Scope scope(record);
  deliver();
}

Status TdhStandIn::GetEventInformation(const uint8_t* record, uint8_t* buffer, uint32_t* size) {
  SyntheticRecord* r = recordFor(record);
  if (r == nullptr || r->info.empty()) return kErrorNotFound;
  if (*size < r->info.size() || buffer == nullptr) {
    *size = static_cast<uint32_t>(r->info.size());
    return kErrorInsufficientBuffer;
  }
  std::memcpy(buffer, r->info.data(), r->info.size());
  *size = static_cast<uint32_t>(r->info.size());
  return kSuccess;
}

Status TdhStandIn::GetEventMapInformation(const uint8_t* record, const char16_t* mapName, uint8_t* buffer,
                                          uint32_t* size) {
  SyntheticRecord* r = recordFor(record);
  if (r == nullptr || mapName == nullptr) return kErrorNotFound;
  auto it = r->maps.find(std::u16string(mapName));
  if (it == r->maps.end()) return kErrorNotFound;
  if (*size < it->second.size() || buffer == nullptr) {
    *size = static_cast<uint32_t>(it->second.size());
    return kErrorInsufficientBuffer;
  }
  std::memcpy(buffer, it->second.data(), it->second.size());
  *size = static_cast<uint32_t>(it->second.size());
  return kSuccess;
}

Status TdhStandIn::GetProperty(const uint8_t* record, const char16_t* propertyName, uint32_t /*arrayIndex*/,
                               uint8_t* buffer, uint32_t bufferSize) {
  SyntheticRecord* r = recordFor(record);
  if (r == nullptr || propertyName == nullptr) return kErrorNotFound;
  auto it = r->propertyValues.find(std::u16string(propertyName));
  if (it == r->propertyValues.end()) return kErrorNotFound;
  if (bufferSize < 4) return kErrorInsufficientBuffer;
  Store<uint32_t>(buffer, 0, it->second);
  return kSuccess;
}

Status TdhStandIn::FormatProperty(const uint8_t* /*eventInfo*/, const uint8_t* mapInfo, uint32_t pointerSize,
                                  uint16_t inType, uint16_t outType, uint16_t propertyLength,
                                  uint16_t userDataLength, const uint8_t* userData, uint32_t* bufferSize,
                                  char16_t* buffer, uint16_t* consumed) {
  ThreadState& s = state();
  const uint8_t* data = userData;
  uint16_t avail = userData == nullptr ? 0 : userDataLength;
  uint16_t skipped = 0;
  if (inType == kInTypeUnicodeString) {
    // Markers already reported as failed elements are stepped over; a new one fails once.
    while (avail >= 4 && Load<char16_t>(data, 0) == kNullMarker && Load<char16_t>(data, 2) == 0) {
      if (!markerFailed(data)) {
        if (s.failedCount < kMaxFailedMarkers) s.failedMarkers[s.failedCount++] = data;
        return kErrorEvtInvalidEventData;
      }
      data += 4;
      avail = static_cast<uint16_t>(avail - 4);
      skipped = static_cast<uint16_t>(skipped + 4);
    }
  }
  s.text.clear();
  uint16_t used = 0;
  const Status st = formatValue(mapInfo, pointerSize, inType, outType, propertyLength, avail,
                                avail ? data : nullptr, s.text, used);
  if (st != kSuccess) return st;
  const size_t needBytes = (s.text.size() + 1) * sizeof(char16_t);
  if (*bufferSize < needBytes || buffer == nullptr) {
    *bufferSize = static_cast<uint32_t>(needBytes);
    return kErrorInsufficientBuffer;
  }
  std::memcpy(buffer, s.text.data(), s.text.size() * sizeof(char16_t));
  buffer[s.text.size()] = 0;
  *consumed = static_cast<uint16_t>(used + skipped);
  return kSuccess;
}

}  // namespace ostrel::platform::etw
