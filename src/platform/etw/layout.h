#pragma once
// Byte layouts of the Windows tracing structures (x86-64), written from their documented shapes,
// and little-endian accessors. Everything that builds or reads these blocks uses these offsets, so
// the blocks are byte for byte what Windows passes.

#include <cstdint>
#include <cstring>

#include "platform/etw/etw_api.h"

namespace ostrel::platform::etw {

// Little-endian reads and writes at a byte offset (x86-64 is little-endian; memcpy keeps the
// accesses free of alignment assumptions).
template <class T>
inline T Load(const uint8_t* base, size_t offset) {
  T v;
  std::memcpy(&v, base + offset, sizeof v);
  return v;
}
template <class T>
inline void Store(uint8_t* base, size_t offset, T v) {
  std::memcpy(base + offset, &v, sizeof v);
}
inline Guid LoadGuid(const uint8_t* base, size_t offset) {
  Guid g;
  std::memcpy(g.data(), base + offset, g.size());
  return g;
}
inline void StoreGuid(uint8_t* base, size_t offset, const Guid& g) {
  std::memcpy(base + offset, g.data(), g.size());
}
template <class P>
inline const P* LoadPointer(const uint8_t* base, size_t offset) {
  return reinterpret_cast<const P*>(static_cast<uintptr_t>(Load<uint64_t>(base, offset)));
}
inline void StorePointer(uint8_t* base, size_t offset, const void* p) {
  Store<uint64_t>(base, offset, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)));
}

// EVENT_TRACE_PROPERTIES (120 bytes, then room for the names).
inline constexpr size_t kPropertiesSize = 120;
inline constexpr size_t kWnodeBufferSize = 0;
inline constexpr size_t kWnodeClientContext = 40;
inline constexpr size_t kWnodeFlags = 44;
inline constexpr size_t kLogFileMode = 64;
inline constexpr size_t kEnableFlags = 72;
inline constexpr size_t kEventsLost = 88;
inline constexpr size_t kLogFileNameOffset = 112;
inline constexpr size_t kLoggerNameOffset = 116;

// ENABLE_TRACE_PARAMETERS (48 bytes) and EVENT_FILTER_DESCRIPTOR (16 bytes).
inline constexpr size_t kEnableParametersSize = 48;
inline constexpr size_t kEnableVersion = 0;
inline constexpr size_t kEnableProperty = 4;
inline constexpr size_t kEnableControlFlags = 8;
inline constexpr size_t kEnableSourceId = 12;
inline constexpr size_t kEnableFilterDesc = 32;
inline constexpr size_t kEnableFilterDescCount = 40;
inline constexpr size_t kFilterDescriptorSize = 16;
inline constexpr size_t kFilterPtr = 0;
inline constexpr size_t kFilterSize = 8;
inline constexpr size_t kFilterType = 12;

// OSVERSIONINFOEXW.
inline constexpr size_t kVersionInfoSize = 284;
inline constexpr size_t kVersionMajor = 4;
inline constexpr size_t kVersionMinor = 8;
inline constexpr size_t kVersionBuild = 12;

// EVENT_RECORD (112 bytes) with its EVENT_HEADER (80 bytes) first.
inline constexpr size_t kRecordSize = 112;
inline constexpr size_t kHeaderSize = 0;
inline constexpr size_t kHeaderType = 2;
inline constexpr size_t kHeaderFlags = 4;
inline constexpr size_t kHeaderEventProperty = 6;
inline constexpr size_t kHeaderThreadId = 8;
inline constexpr size_t kHeaderProcessId = 12;
inline constexpr size_t kHeaderTimeStamp = 16;
inline constexpr size_t kHeaderProviderId = 24;
inline constexpr size_t kDescriptorId = 40;
inline constexpr size_t kDescriptorVersion = 42;
inline constexpr size_t kDescriptorChannel = 43;
inline constexpr size_t kDescriptorLevel = 44;
inline constexpr size_t kDescriptorOpcode = 45;
inline constexpr size_t kDescriptorTask = 46;
inline constexpr size_t kDescriptorKeyword = 48;
inline constexpr size_t kHeaderKernelTime = 56;
inline constexpr size_t kHeaderUserTime = 60;
inline constexpr size_t kHeaderActivityId = 64;
inline constexpr size_t kEventHeaderSize = 80;
inline constexpr size_t kRecordProcessorNumber = 80;
inline constexpr size_t kRecordExtendedDataCount = 84;
inline constexpr size_t kRecordUserDataLength = 86;
inline constexpr size_t kRecordExtendedData = 88;
inline constexpr size_t kRecordUserData = 96;
inline constexpr size_t kRecordUserContext = 104;

// EVENT_HEADER_EXTENDED_DATA_ITEM (16 bytes).
inline constexpr size_t kExtendedItemSize = 16;
inline constexpr size_t kExtendedItemType = 2;
inline constexpr size_t kExtendedItemDataSize = 6;
inline constexpr size_t kExtendedItemDataPtr = 8;

// TRACE_EVENT_INFO (112 bytes, then the EVENT_PROPERTY_INFO array and the strings it points at).
inline constexpr size_t kInfoProviderGuid = 0;
inline constexpr size_t kInfoEventGuid = 16;
inline constexpr size_t kInfoEventDescriptor = 32;  // EVENT_DESCRIPTOR, 16 bytes
inline constexpr size_t kInfoDecodingSource = 48;
inline constexpr size_t kInfoProviderNameOffset = 52;
inline constexpr size_t kInfoTaskNameOffset = 68;
inline constexpr size_t kInfoEventNameOffset = 92;
inline constexpr size_t kInfoPropertyCount = 100;
inline constexpr size_t kInfoTopLevelPropertyCount = 104;
inline constexpr size_t kInfoFlags = 108;
inline constexpr size_t kInfoPropertyArray = 112;

// EVENT_PROPERTY_INFO (24 bytes).
inline constexpr size_t kPropertyInfoSize = 24;
inline constexpr size_t kPropFlags = 0;
inline constexpr size_t kPropNameOffset = 4;
inline constexpr size_t kPropInType = 8;    // or StructStartIndex
inline constexpr size_t kPropOutType = 10;  // or NumOfStructMembers
inline constexpr size_t kPropMapNameOffset = 12;
inline constexpr size_t kPropCount = 16;   // or countPropertyIndex
inline constexpr size_t kPropLength = 18;  // or lengthPropertyIndex

inline constexpr uint32_t kPropertyStruct = 0x1;
inline constexpr uint32_t kPropertyParamLength = 0x2;
inline constexpr uint32_t kPropertyParamCount = 0x4;

// Header flags.
inline constexpr uint16_t kFlagExtendedInfo = 0x1;
inline constexpr uint16_t kFlagPrivateSession = 0x2;
inline constexpr uint16_t kFlagStringOnly = 0x4;
inline constexpr uint16_t kFlagNoCpuTime = 0x10;
inline constexpr uint16_t kFlag32BitHeader = 0x20;

// tdh in-types and out-types the library and the stand-ins name.
inline constexpr uint16_t kInTypeUnicodeString = 1;
inline constexpr uint16_t kInTypeAnsiString = 2;
inline constexpr uint16_t kInTypeInt8 = 3;
inline constexpr uint16_t kInTypeUInt8 = 4;
inline constexpr uint16_t kInTypeInt16 = 5;
inline constexpr uint16_t kInTypeUInt16 = 6;
inline constexpr uint16_t kInTypeInt32 = 7;
inline constexpr uint16_t kInTypeUInt32 = 8;
inline constexpr uint16_t kInTypeInt64 = 9;
inline constexpr uint16_t kInTypeUInt64 = 10;
inline constexpr uint16_t kInTypeBoolean = 13;
inline constexpr uint16_t kInTypeBinary = 14;
inline constexpr uint16_t kInTypeGuid = 15;
inline constexpr uint16_t kInTypePointer = 16;
inline constexpr uint16_t kInTypeHexInt32 = 20;
inline constexpr uint16_t kInTypeHexInt64 = 21;
inline constexpr uint16_t kOutTypeHexInt32 = 30;
inline constexpr uint16_t kOutTypeIpv4 = 22;
inline constexpr uint16_t kOutTypeIpv6 = 24;

}  // namespace ostrel::platform::etw
