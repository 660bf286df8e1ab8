#pragma once
// The narrow door to Event Tracing for Windows and the Trace Data Helper.
//
// Every call takes and returns what the Windows call does: byte blocks in the documented Windows
// layouts (see layout.h), handles and status codes. The ETW library builds and reads those blocks
// itself, so a Windows binding of this interface is one line per call (a cast and the call).
//
// Records: the record handler and the tdh calls see an event record as a pointer to an
// EVENT_RECORD laid out as on x86-64 Windows (layout.h, kRecord*). Implementations own the record
// and keep it alive for the duration of the handler call only.
//
// Status codes are Windows system error codes (0 = success). Turning them into errors happens in
// exactly one place: StatusError (status.h).
//
// A Windows binding resolves advapi32 and tdh lazily by name; an entry point other than the two
// Trace*Information calls that cannot be resolved is a programming fault and is raised (thrown),
// never turned into a status.
//
// Thread-safety: implementations are safe for concurrent use by several sessions, each with its
// own processing thread. The record handler runs on the thread blocked in ProcessTrace.

#include <array>
#include <cstdint>
#include <optional>

namespace ostrel::platform::etw {

using Status = uint32_t;
using TraceHandle = uint64_t;

// Both session (StartTrace) and consumer (OpenTrace) handles use all ones for "none/invalid".
inline constexpr TraceHandle kInvalidHandle = ~TraceHandle{0};

// Windows status codes the library tests for.
inline constexpr Status kSuccess = 0;
inline constexpr Status kErrorInvalidHandle = 6;
inline constexpr Status kErrorBadFormat = 11;
inline constexpr Status kErrorInvalidParameter = 87;
inline constexpr Status kErrorInsufficientBuffer = 122;
inline constexpr Status kErrorAlreadyExists = 183;
inline constexpr Status kErrorMoreData = 234;
inline constexpr Status kErrorNotFound = 1168;
inline constexpr Status kErrorCancelled = 1223;
inline constexpr Status kErrorWmiInstanceNotFound = 4201;
inline constexpr Status kErrorCtxClosePending = 7007;
inline constexpr Status kErrorEvtInvalidEventData = 15005;

// A GUID in its Windows memory layout: Data1 (32-bit), Data2, Data3 (16-bit) little-endian, then
// the eight bytes of Data4.
using Guid = std::array<uint8_t, 16>;

// The record handler: receives a pointer to an EVENT_RECORD (x86-64 layout).
using RecordCallback = void (*)(const uint8_t* record);

// The members of EVENT_TRACE_LOGFILEW that a real-time consumer sets; the binding copies them into
// a zeroed EVENT_TRACE_LOGFILEW.
struct LogFile {
  const char16_t* loggerName = nullptr;  // zero-terminated
  uint32_t processTraceMode = 0;
  RecordCallback eventRecordCallback = nullptr;
  uint64_t context = 0;  // arrives as the record's UserContext
};

class EtwApi {
 public:
  virtual ~EtwApi() = default;

  // advapi32. `properties` points at an EVENT_TRACE_PROPERTIES block whose Wnode.BufferSize gives
  // its length; the call may write into it.
  virtual Status StartTrace(TraceHandle* handle, const char16_t* name, uint8_t* properties) = 0;
  // `name` may be null (the handle names the session); `control`: 0 query, 1 stop, 2 update.
  virtual Status ControlTrace(TraceHandle handle, const char16_t* name, uint8_t* properties,
                              uint32_t control) = 0;
  // `parameters` is an ENABLE_TRACE_PARAMETERS block (48 bytes) or null.
  virtual Status EnableTraceEx2(TraceHandle handle, const Guid& provider, uint32_t controlCode, uint8_t level,
                                uint64_t matchAnyKeyword, uint64_t matchAllKeyword, uint32_t timeoutMs,
                                const uint8_t* parameters) = 0;
  // Returns kInvalidHandle on failure with the reason in `lastError`.
  virtual TraceHandle OpenTrace(const LogFile& logFile, Status* lastError) = 0;
  // One handle, no start or end time. Blocks while records are delivered on this thread.
  virtual Status ProcessTrace(TraceHandle handle) = 0;
  virtual Status CloseTrace(TraceHandle handle) = 0;
  // These two exist from Windows 8 on: nullopt means the entry point is absent.
  virtual std::optional<Status> TraceQueryInformation(TraceHandle handle, uint32_t infoClass, uint8_t* buffer,
                                                      uint32_t length, uint32_t* returnLength) = 0;
  virtual std::optional<Status> TraceSetInformation(TraceHandle handle, uint32_t infoClass,
                                                    const uint8_t* buffer, uint32_t length) = 0;

  // ntdll / ole32. `info` is an OSVERSIONINFOEXW block whose first member holds its size.
  virtual Status RtlGetVersion(uint8_t* info) = 0;
  // Returns an HRESULT (0 = S_OK).
  virtual int32_t CoCreateGuid(Guid* guid) = 0;

  // tdh. `buffer` may be null when `*size` is 0.
  virtual Status TdhGetEventInformation(const uint8_t* record, uint8_t* buffer, uint32_t* size) = 0;
  virtual Status TdhGetEventMapInformation(const uint8_t* record, const char16_t* mapName, uint8_t* buffer,
                                           uint32_t* size) = 0;
  // One PROPERTY_DATA_DESCRIPTOR {propertyName, arrayIndex}; `buffer` receives the value.
  virtual Status TdhGetProperty(const uint8_t* record, const char16_t* propertyName, uint32_t arrayIndex,
                                uint8_t* buffer, uint32_t bufferSize) = 0;
  // `bufferSize` is in bytes; on success `buffer` holds zero-terminated UTF-16 text and `consumed`
  // the number of payload bytes used.
  virtual Status TdhFormatProperty(const uint8_t* eventInfo, const uint8_t* mapInfo, uint32_t pointerSize,
                                   uint16_t inType, uint16_t outType, uint16_t propertyLength,
                                   uint16_t userDataLength, const uint8_t* userData, uint32_t* bufferSize,
                                   char16_t* buffer, uint16_t* consumed) = 0;
};

}  // namespace ostrel::platform::etw
