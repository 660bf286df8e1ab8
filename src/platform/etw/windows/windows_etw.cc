// The host's tracing on Windows: each EtwApi call is the documented advapi32, tdh, ntdll or ole32
// call on the same byte blocks, which the library lays out exactly as Windows does (layout.h; the
// assertions below hold the two to the system headers).
//
// The entry points are resolved by name on first use rather than linked: tdh.dll and the two
// Trace*Information calls are not on every system, and the agent must still start (and answer
// "nullopt" for the latter) where one is missing.

#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/etw/layout.h"
#include "platform/etw/platform_etw.h"
#include "platform/windows/windows_api.h"
// After windows_api.h: these need its definitions.
#include <evntcons.h>
#include <evntrace.h>
#include <tdh.h>
// evntrace.h aliases these three to their A or W forms; here they are EtwApi's operations.
#undef OpenTrace
#undef StartTrace
#undef ControlTrace

namespace ostrel::platform::etw {
namespace {

// The library's byte offsets are the system's.
static_assert(sizeof(EVENT_TRACE_PROPERTIES) == kPropertiesSize);
static_assert(offsetof(EVENT_TRACE_PROPERTIES, Wnode.BufferSize) == kWnodeBufferSize);
static_assert(offsetof(EVENT_TRACE_PROPERTIES, Wnode.ClientContext) == kWnodeClientContext);
static_assert(offsetof(EVENT_TRACE_PROPERTIES, Wnode.Flags) == kWnodeFlags);
static_assert(offsetof(EVENT_TRACE_PROPERTIES, LogFileMode) == kLogFileMode);
static_assert(offsetof(EVENT_TRACE_PROPERTIES, EnableFlags) == kEnableFlags);
static_assert(offsetof(EVENT_TRACE_PROPERTIES, EventsLost) == kEventsLost);
static_assert(offsetof(EVENT_TRACE_PROPERTIES, LogFileNameOffset) == kLogFileNameOffset);
static_assert(offsetof(EVENT_TRACE_PROPERTIES, LoggerNameOffset) == kLoggerNameOffset);
static_assert(sizeof(ENABLE_TRACE_PARAMETERS) == kEnableParametersSize);
static_assert(offsetof(ENABLE_TRACE_PARAMETERS, Version) == kEnableVersion);
static_assert(offsetof(ENABLE_TRACE_PARAMETERS, EnableProperty) == kEnableProperty);
static_assert(offsetof(ENABLE_TRACE_PARAMETERS, ControlFlags) == kEnableControlFlags);
static_assert(offsetof(ENABLE_TRACE_PARAMETERS, SourceId) == kEnableSourceId);
static_assert(offsetof(ENABLE_TRACE_PARAMETERS, EnableFilterDesc) == kEnableFilterDesc);
static_assert(offsetof(ENABLE_TRACE_PARAMETERS, FilterDescCount) == kEnableFilterDescCount);
static_assert(sizeof(EVENT_FILTER_DESCRIPTOR) == kFilterDescriptorSize);
static_assert(offsetof(EVENT_FILTER_DESCRIPTOR, Ptr) == kFilterPtr);
static_assert(offsetof(EVENT_FILTER_DESCRIPTOR, Size) == kFilterSize);
static_assert(offsetof(EVENT_FILTER_DESCRIPTOR, Type) == kFilterType);
static_assert(sizeof(OSVERSIONINFOEXW) == kVersionInfoSize);
static_assert(offsetof(OSVERSIONINFOEXW, dwMajorVersion) == kVersionMajor);
static_assert(offsetof(OSVERSIONINFOEXW, dwMinorVersion) == kVersionMinor);
static_assert(offsetof(OSVERSIONINFOEXW, dwBuildNumber) == kVersionBuild);
static_assert(sizeof(EVENT_RECORD) == kRecordSize);
static_assert(sizeof(EVENT_HEADER) == kEventHeaderSize);
static_assert(offsetof(EVENT_RECORD, EventHeader) == kHeaderSize);
static_assert(offsetof(EVENT_HEADER, HeaderType) == kHeaderType);
static_assert(offsetof(EVENT_HEADER, Flags) == kHeaderFlags);
static_assert(offsetof(EVENT_HEADER, EventProperty) == kHeaderEventProperty);
static_assert(offsetof(EVENT_HEADER, ThreadId) == kHeaderThreadId);
static_assert(offsetof(EVENT_HEADER, ProcessId) == kHeaderProcessId);
static_assert(offsetof(EVENT_HEADER, TimeStamp) == kHeaderTimeStamp);
static_assert(offsetof(EVENT_HEADER, ProviderId) == kHeaderProviderId);
static_assert(offsetof(EVENT_HEADER, EventDescriptor) + offsetof(EVENT_DESCRIPTOR, Id) == kDescriptorId);
static_assert(offsetof(EVENT_HEADER, EventDescriptor) + offsetof(EVENT_DESCRIPTOR, Version) ==
              kDescriptorVersion);
static_assert(offsetof(EVENT_HEADER, EventDescriptor) + offsetof(EVENT_DESCRIPTOR, Channel) ==
              kDescriptorChannel);
static_assert(offsetof(EVENT_HEADER, EventDescriptor) + offsetof(EVENT_DESCRIPTOR, Level) ==
              kDescriptorLevel);
static_assert(offsetof(EVENT_HEADER, EventDescriptor) + offsetof(EVENT_DESCRIPTOR, Opcode) ==
              kDescriptorOpcode);
static_assert(offsetof(EVENT_HEADER, EventDescriptor) + offsetof(EVENT_DESCRIPTOR, Task) == kDescriptorTask);
static_assert(offsetof(EVENT_HEADER, EventDescriptor) + offsetof(EVENT_DESCRIPTOR, Keyword) ==
              kDescriptorKeyword);
static_assert(offsetof(EVENT_HEADER, KernelTime) == kHeaderKernelTime);
static_assert(offsetof(EVENT_HEADER, UserTime) == kHeaderUserTime);
static_assert(offsetof(EVENT_HEADER, ActivityId) == kHeaderActivityId);
static_assert(offsetof(EVENT_RECORD, BufferContext) + offsetof(ETW_BUFFER_CONTEXT, ProcessorNumber) ==
              kRecordProcessorNumber);
static_assert(offsetof(EVENT_RECORD, ExtendedDataCount) == kRecordExtendedDataCount);
static_assert(offsetof(EVENT_RECORD, UserDataLength) == kRecordUserDataLength);
static_assert(offsetof(EVENT_RECORD, ExtendedData) == kRecordExtendedData);
static_assert(offsetof(EVENT_RECORD, UserData) == kRecordUserData);
static_assert(offsetof(EVENT_RECORD, UserContext) == kRecordUserContext);
static_assert(sizeof(EVENT_HEADER_EXTENDED_DATA_ITEM) == kExtendedItemSize);
static_assert(offsetof(EVENT_HEADER_EXTENDED_DATA_ITEM, ExtType) == kExtendedItemType);
static_assert(offsetof(EVENT_HEADER_EXTENDED_DATA_ITEM, DataSize) == kExtendedItemDataSize);
static_assert(offsetof(EVENT_HEADER_EXTENDED_DATA_ITEM, DataPtr) == kExtendedItemDataPtr);
static_assert(offsetof(TRACE_EVENT_INFO, ProviderGuid) == kInfoProviderGuid);
static_assert(offsetof(TRACE_EVENT_INFO, EventGuid) == kInfoEventGuid);
static_assert(offsetof(TRACE_EVENT_INFO, EventDescriptor) == kInfoEventDescriptor);
static_assert(offsetof(TRACE_EVENT_INFO, DecodingSource) == kInfoDecodingSource);
static_assert(offsetof(TRACE_EVENT_INFO, ProviderNameOffset) == kInfoProviderNameOffset);
static_assert(offsetof(TRACE_EVENT_INFO, TaskNameOffset) == kInfoTaskNameOffset);
static_assert(offsetof(TRACE_EVENT_INFO, PropertyCount) == kInfoPropertyCount);
static_assert(offsetof(TRACE_EVENT_INFO, TopLevelPropertyCount) == kInfoTopLevelPropertyCount);
static_assert(offsetof(TRACE_EVENT_INFO, EventPropertyInfoArray) == kInfoPropertyArray);
static_assert(sizeof(EVENT_PROPERTY_INFO) == kPropertyInfoSize);
static_assert(offsetof(EVENT_PROPERTY_INFO, Flags) == kPropFlags);
static_assert(offsetof(EVENT_PROPERTY_INFO, NameOffset) == kPropNameOffset);
static_assert(offsetof(EVENT_PROPERTY_INFO, nonStructType.InType) == kPropInType);
static_assert(offsetof(EVENT_PROPERTY_INFO, nonStructType.OutType) == kPropOutType);
static_assert(offsetof(EVENT_PROPERTY_INFO, nonStructType.MapNameOffset) == kPropMapNameOffset);
static_assert(offsetof(EVENT_PROPERTY_INFO, count) == kPropCount);
static_assert(offsetof(EVENT_PROPERTY_INFO, length) == kPropLength);
static_assert(sizeof(GUID) == sizeof(Guid));
static_assert(sizeof(char16_t) == sizeof(wchar_t));

// Entry points the headers at hand do not declare, with their documented signatures: ntdll's
// RtlGetVersion (kernel-mode headers only), tdh's TdhFormatProperty, and ole32's CoCreateGuid
// (left out with the COM headers).
using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
using TdhFormatPropertyFn = ULONG(WINAPI*)(PTRACE_EVENT_INFO eventInfo, PEVENT_MAP_INFO mapInfo,
                                           ULONG pointerSize, USHORT inType, USHORT outType,
                                           USHORT propertyLength, USHORT userDataLength, PBYTE userData,
                                           PULONG bufferSize, PWCHAR buffer, PUSHORT userDataConsumed);
using CoCreateGuidFn = HRESULT(WINAPI*)(GUID*);

// A resolved entry point of the given type, or null when the module or the name is absent.
template <class Fn>
Fn resolve(HMODULE module, const char* name) {
  if (!module) return nullptr;
  FARPROC proc = ::GetProcAddress(module, name);
  // Through the generic function type: GetProcAddress's FARPROC is a placeholder type.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

// A missing entry point of a call every supported Windows has means a broken installation or a
// wrong build: a programming fault, not a status the library could act on.
template <class Fn>
Fn require(Fn fn, const char* name) {
  if (!fn) throw std::logic_error(std::string("the system has no entry point ") + name);
  return fn;
}

const wchar_t* wide(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
wchar_t* wideMutable(const char16_t* s) { return const_cast<wchar_t*>(wide(s)); }
PEVENT_RECORD eventRecord(const uint8_t* record) {
  return reinterpret_cast<PEVENT_RECORD>(const_cast<uint8_t*>(record));
}

class WindowsEtw : public EtwApi {
 public:
  Status StartTrace(TraceHandle* handle, const char16_t* name, uint8_t* properties) override {
    const auto& f = entries();
    TRACEHANDLE h = 0;
    const ULONG st = require(f.startTrace, "StartTraceW")(
        &h, wide(name), reinterpret_cast<PEVENT_TRACE_PROPERTIES>(properties));
    *handle = h;
    return st;
  }

  Status ControlTrace(TraceHandle handle, const char16_t* name, uint8_t* properties,
                      uint32_t control) override {
    return require(entries().controlTrace, "ControlTraceW")(
        handle, wide(name), reinterpret_cast<PEVENT_TRACE_PROPERTIES>(properties), control);
  }

  Status EnableTraceEx2(TraceHandle handle, const Guid& provider, uint32_t controlCode, uint8_t level,
                        uint64_t matchAnyKeyword, uint64_t matchAllKeyword, uint32_t timeoutMs,
                        const uint8_t* parameters) override {
    GUID g;
    std::memcpy(&g, provider.data(), sizeof g);
    return require(entries().enableTraceEx2, "EnableTraceEx2")(
        handle, &g, controlCode, level, matchAnyKeyword, matchAllKeyword, timeoutMs,
        reinterpret_cast<PENABLE_TRACE_PARAMETERS>(const_cast<uint8_t*>(parameters)));
  }

  TraceHandle OpenTrace(const LogFile& logFile, Status* lastError) override {
    EVENT_TRACE_LOGFILEW lf;
    std::memset(&lf, 0, sizeof lf);
    lf.LoggerName = wideMutable(logFile.loggerName);
    lf.ProcessTraceMode = logFile.processTraceMode;
    // The handler takes the record as a byte pointer, the system passes an EVENT_RECORD pointer:
    // the same argument under the one x64 calling convention.
    lf.EventRecordCallback =
        reinterpret_cast<PEVENT_RECORD_CALLBACK>(reinterpret_cast<void (*)()>(logFile.eventRecordCallback));
    lf.Context = reinterpret_cast<PVOID>(static_cast<uintptr_t>(logFile.context));
    const TRACEHANDLE h = require(entries().openTrace, "OpenTraceW")(&lf);
    // INVALID_PROCESSTRACE_HANDLE is all ones on x64, the library's kInvalidHandle.
    if (h == INVALID_PROCESSTRACE_HANDLE) {
      if (lastError) *lastError = ::GetLastError();
      return kInvalidHandle;
    }
    if (lastError) *lastError = kSuccess;
    return h;
  }

  Status ProcessTrace(TraceHandle handle) override {
    TRACEHANDLE h = handle;
    return require(entries().processTrace, "ProcessTrace")(&h, 1, nullptr, nullptr);
  }

  Status CloseTrace(TraceHandle handle) override {
    return require(entries().closeTrace, "CloseTrace")(handle);
  }

  std::optional<Status> TraceQueryInformation(TraceHandle handle, uint32_t infoClass, uint8_t* buffer,
                                              uint32_t length, uint32_t* returnLength) override {
    const auto& f = entries();
    if (!f.traceQueryInformation) return std::nullopt;
    ULONG returned = 0;
    const ULONG st =
        f.traceQueryInformation(handle, static_cast<TRACE_INFO_CLASS>(infoClass), buffer, length, &returned);
    if (returnLength) *returnLength = returned;
    return st;
  }

  std::optional<Status> TraceSetInformation(TraceHandle handle, uint32_t infoClass, const uint8_t* buffer,
                                            uint32_t length) override {
    const auto& f = entries();
    if (!f.traceSetInformation) return std::nullopt;
    return f.traceSetInformation(handle, static_cast<TRACE_INFO_CLASS>(infoClass),
                                 const_cast<uint8_t*>(buffer), length);
  }

  Status RtlGetVersion(uint8_t* info) override {
    // An NTSTATUS: 0 is success, as for the system error codes of the other calls.
    return static_cast<Status>(
        require(entries().rtlGetVersion, "RtlGetVersion")(reinterpret_cast<OSVERSIONINFOEXW*>(info)));
  }

  int32_t CoCreateGuid(Guid* guid) override {
    GUID g;
    const HRESULT hr = require(entries().coCreateGuid, "CoCreateGuid")(&g);
    if (hr == S_OK) std::memcpy(guid->data(), &g, sizeof g);
    return static_cast<int32_t>(hr);
  }

  Status TdhGetEventInformation(const uint8_t* record, uint8_t* buffer, uint32_t* size) override {
    ULONG n = *size;
    const ULONG st = require(entries().tdhGetEventInformation, "TdhGetEventInformation")(
        eventRecord(record), 0, nullptr, reinterpret_cast<PTRACE_EVENT_INFO>(buffer), &n);
    *size = n;
    return st;
  }

  Status TdhGetEventMapInformation(const uint8_t* record, const char16_t* mapName, uint8_t* buffer,
                                   uint32_t* size) override {
    ULONG n = *size;
    const ULONG st = require(entries().tdhGetEventMapInformation, "TdhGetEventMapInformation")(
        eventRecord(record), wideMutable(mapName), reinterpret_cast<PEVENT_MAP_INFO>(buffer), &n);
    *size = n;
    return st;
  }

  Status TdhGetProperty(const uint8_t* record, const char16_t* propertyName, uint32_t arrayIndex,
                        uint8_t* buffer, uint32_t bufferSize) override {
    PROPERTY_DATA_DESCRIPTOR d{};
    d.PropertyName = static_cast<ULONGLONG>(reinterpret_cast<uintptr_t>(propertyName));
    d.ArrayIndex = arrayIndex;
    return require(entries().tdhGetProperty, "TdhGetProperty")(eventRecord(record), 0, nullptr, 1, &d,
                                                               bufferSize, buffer);
  }

  Status TdhFormatProperty(const uint8_t* eventInfo, const uint8_t* mapInfo, uint32_t pointerSize,
                           uint16_t inType, uint16_t outType, uint16_t propertyLength,
                           uint16_t userDataLength, const uint8_t* userData, uint32_t* bufferSize,
                           char16_t* buffer, uint16_t* consumed) override {
    ULONG n = *bufferSize;
    USHORT used = 0;
    const ULONG st = require(entries().tdhFormatProperty, "TdhFormatProperty")(
        reinterpret_cast<PTRACE_EVENT_INFO>(const_cast<uint8_t*>(eventInfo)),
        reinterpret_cast<PEVENT_MAP_INFO>(const_cast<uint8_t*>(mapInfo)), pointerSize, inType, outType,
        propertyLength, userDataLength, const_cast<uint8_t*>(userData), &n,
        reinterpret_cast<wchar_t*>(buffer), &used);
    *bufferSize = n;
    if (consumed) *consumed = used;
    return st;
  }

 private:
  struct Entries {
    decltype(&::StartTraceW) startTrace = nullptr;
    decltype(&::ControlTraceW) controlTrace = nullptr;
    decltype(&::EnableTraceEx2) enableTraceEx2 = nullptr;
    decltype(&::OpenTraceW) openTrace = nullptr;
    decltype(&::ProcessTrace) processTrace = nullptr;
    decltype(&::CloseTrace) closeTrace = nullptr;
    decltype(&::TraceQueryInformation) traceQueryInformation = nullptr;
    decltype(&::TraceSetInformation) traceSetInformation = nullptr;
    RtlGetVersionFn rtlGetVersion = nullptr;
    CoCreateGuidFn coCreateGuid = nullptr;
    decltype(&::TdhGetEventInformation) tdhGetEventInformation = nullptr;
    decltype(&::TdhGetEventMapInformation) tdhGetEventMapInformation = nullptr;
    decltype(&::TdhGetProperty) tdhGetProperty = nullptr;
    TdhFormatPropertyFn tdhFormatProperty = nullptr;
  };

  // Resolved once, from the system directory only, so that no DLL beside the agent's executable
  // can stand in for a system one. The modules stay loaded for the life of the process.
  const Entries& entries() {
    std::call_once(once_, [this] {
      const auto load = [](const wchar_t* name) {
        return ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      };
      const HMODULE advapi = load(L"advapi32.dll");
      const HMODULE tdh = load(L"tdh.dll");
      const HMODULE ntdll = load(L"ntdll.dll");
      const HMODULE ole = load(L"ole32.dll");
      Entries& e = entries_;
      e.startTrace = resolve<decltype(e.startTrace)>(advapi, "StartTraceW");
      e.controlTrace = resolve<decltype(e.controlTrace)>(advapi, "ControlTraceW");
      e.enableTraceEx2 = resolve<decltype(e.enableTraceEx2)>(advapi, "EnableTraceEx2");
      e.openTrace = resolve<decltype(e.openTrace)>(advapi, "OpenTraceW");
      e.processTrace = resolve<decltype(e.processTrace)>(advapi, "ProcessTrace");
      e.closeTrace = resolve<decltype(e.closeTrace)>(advapi, "CloseTrace");
      e.traceQueryInformation = resolve<decltype(e.traceQueryInformation)>(advapi, "TraceQueryInformation");
      e.traceSetInformation = resolve<decltype(e.traceSetInformation)>(advapi, "TraceSetInformation");
      e.rtlGetVersion = resolve<RtlGetVersionFn>(ntdll, "RtlGetVersion");
      e.coCreateGuid = resolve<decltype(e.coCreateGuid)>(ole, "CoCreateGuid");
      e.tdhGetEventInformation = resolve<decltype(e.tdhGetEventInformation)>(tdh, "TdhGetEventInformation");
      e.tdhGetEventMapInformation =
          resolve<decltype(e.tdhGetEventMapInformation)>(tdh, "TdhGetEventMapInformation");
      e.tdhGetProperty = resolve<decltype(e.tdhGetProperty)>(tdh, "TdhGetProperty");
      e.tdhFormatProperty = resolve<decltype(e.tdhFormatProperty)>(tdh, "TdhFormatProperty");
    });
    return entries_;
  }

  std::once_flag once_;
  Entries entries_;  // written once under once_, read-only afterwards
};

}  // namespace

core::Result<std::shared_ptr<EtwApi>> OpenPlatformEtw(const std::filesystem::path&) {
  return std::shared_ptr<EtwApi>(std::make_shared<WindowsEtw>());
}

}  // namespace ostrel::platform::etw
