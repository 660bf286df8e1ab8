#pragma once
// An ETW event as the session callback sees it: the fixed header as plain values and, while the
// callback runs, the live record from which the payload is decoded on demand.
//
// Lifetime: an Event is valid only inside the callback that received it. The record handler
// detaches it when the callback returns; after that every decoding call fails (EventProperties)
// or reports nothing (ExtendedInfo, UserData). Events are neither copied nor moved, so no copy
// can outlive the record.
//
// Thread-safety: an Event is used by the processing thread that delivered it.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/timefmt.h"
#include "core/value.h"
#include "etw/guid.h"
#include "platform/etw/etw_api.h"

namespace ostrel::etw {

struct EventDescriptor {
  uint16_t ID = 0;
  uint8_t Version = 0;
  uint8_t Channel = 0;
  uint8_t Level = 0;  // 0 log-always, 1 critical, 2 error, 3 warning, 4 information, 5 verbose
  uint8_t OpCode = 0;
  uint16_t Task = 0;
  uint64_t Keyword = 0;
};

struct EventHeader : EventDescriptor {
  uint32_t ThreadID = 0;
  uint32_t ProcessID = 0;
  core::SystemTime TimeStamp;
  Guid ProviderID{};
  Guid ActivityID{};
  uint16_t Flags = 0;
  uint32_t KernelTime = 0;
  uint32_t UserTime = 0;
  uint64_t ProcessorTime = 0;  // the same eight bytes as KernelTime and UserTime

  // False for events from private sessions or without CPU times.
  bool HasCPUTime() const;
};

// A record time stamp (100-nanosecond units since 1601-01-01 UTC) as an instant. Stamps beyond
// the range of the clock saturate.
core::SystemTime stampToTime(int64_t stamp);

// The fixed header of an EVENT_RECORD (x86-64 layout) as plain values.
EventHeader ConvertHeader(const uint8_t* record);

struct EventInstanceInfo {
  uint32_t InstanceID = 0;
  uint32_t ParentInstanceID = 0;
  Guid ParentGUID{};
};

struct EventStackTrace {
  uint64_t MatchedID = 0;
  std::vector<uint64_t> Addresses;
};

struct ExtendedEventInfo {
  std::optional<uint32_t> SessionID;
  std::optional<Guid> ActivityID;
  std::optional<std::vector<uint8_t>> UserSID;  // the SID's bytes
  std::optional<EventInstanceInfo> InstanceInfo;
  std::optional<EventStackTrace> StackTrace;
};

class Event {
 public:
  // Made by the session's record handler (and by test seams that play its part). `record` and
  // `api` must stay valid until Detach().
  Event(const EventHeader& header, const uint8_t* record, platform::etw::EtwApi& api, bool ignoreMapInfo)
      : Header(header), record_(record), api_(&api), ignoreMapInfo_(ignoreMapInfo) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  EventHeader Header;

  // Decodes the payload into `properties` (cleared first). On a failure part-way the properties
  // decoded so far stay in `properties` and the error is returned.
  [[nodiscard]] core::Error EventProperties(core::Value::Map& properties) const;
  // Convenience for callers that do not need the partial map on failure.
  [[nodiscard]] core::Result<core::Value::Map> EventProperties() const;

  ExtendedEventInfo ExtendedInfo() const;
  // The raw payload; empty once detached.
  std::span<const uint8_t> UserData() const;

  bool IgnoreMapInfo() const { return ignoreMapInfo_; }
  // Called by the record handler when the callback has returned.
  void Detach() { record_ = nullptr; }

 private:
  const uint8_t* record_;
  platform::etw::EtwApi* api_;
  bool ignoreMapInfo_;
};

}  // namespace ostrel::etw
