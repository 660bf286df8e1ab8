#pragma once
// The ETW stand-in of this platform: sessions that deliver recorded events.
//
// Recorded events come from JSON-lines files (docs/etw-replay.md). Each line names the session it
// belongs to; when a consumer opens a session of that name, ProcessTrace delivers that session's
// events in file order through the consumer's record handler, with the tdh stand-in answering for
// them, and then blocks until the consumer handle is closed or the session stopped, as a live idle
// session does. Each recorded event is delivered once per ReplayEtw.
//
// A session started here (StartTrace) delivers what a live one would: only events of providers
// enabled on it (EnableTraceEx2), at or below the enabled level (level 0 always passes), matching
// the keyword masks (MatchAnyKeyword 0 = any keyword; events without keywords always pass) and
// the event-ID filter they were enabled with; the others are discarded unseen. A session that is
// only consumed (OpenTrace without StartTrace, as the event log's own sessions are) delivers
// every event recorded for it.
//
// Session control behaves as the library relies on: a started name is taken until it is stopped
// (ERROR_ALREADY_EXISTS), stopping an unknown name reports ERROR_WMI_INSTANCE_NOT_FOUND, and the
// group-mask calls are present. RtlGetVersion reports Windows 10.0, the system recorded events come from.
//
// Thread-safety: safe for concurrent use; each consumer's records are delivered on the thread that
// called ProcessTrace for it.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/etw/etw_api.h"
#include "platform/etw/linux/replay_format.h"

namespace ostrel::platform::etw {

// Where the agent looks for recorded events, under its data directory.
inline constexpr std::string_view kReplayDirectoryName = "etw-replay";

class ReplayEtw : public EtwApi {
 public:
  // Loads every "*.jsonl" file of `directory`, in name order. A missing directory means there is
  // nothing to replay. Any malformed line fails the whole load with its file and line number.
  static core::Result<std::unique_ptr<ReplayEtw>> Open(const std::filesystem::path& directory);
  // Loads recorded events from text (one event per line); `origin` names the source in errors.
  static core::Result<std::unique_ptr<ReplayEtw>> FromText(std::string_view text, std::string_view origin);

  // Recorded events not yet delivered, per session name.
  size_t Pending(std::string_view session) const;

  Status StartTrace(TraceHandle* handle, const char16_t* name, uint8_t* properties) override;
  Status ControlTrace(TraceHandle handle, const char16_t* name, uint8_t* properties,
                      uint32_t control) override;
  Status EnableTraceEx2(TraceHandle handle, const Guid& provider, uint32_t controlCode, uint8_t level,
                        uint64_t matchAnyKeyword, uint64_t matchAllKeyword, uint32_t timeoutMs,
                        const uint8_t* parameters) override;
  TraceHandle OpenTrace(const LogFile& logFile, Status* lastError) override;
  Status ProcessTrace(TraceHandle handle) override;
  Status CloseTrace(TraceHandle handle) override;
  std::optional<Status> TraceQueryInformation(TraceHandle handle, uint32_t infoClass, uint8_t* buffer,
                                              uint32_t length, uint32_t* returnLength) override;
  std::optional<Status> TraceSetInformation(TraceHandle handle, uint32_t infoClass, const uint8_t* buffer,
                                            uint32_t length) override;
  Status RtlGetVersion(uint8_t* info) override;
  int32_t CoCreateGuid(Guid* guid) override;
  Status TdhGetEventInformation(const uint8_t* record, uint8_t* buffer, uint32_t* size) override;
  Status TdhGetEventMapInformation(const uint8_t* record, const char16_t* mapName, uint8_t* buffer,
                                   uint32_t* size) override;
  Status TdhGetProperty(const uint8_t* record, const char16_t* propertyName, uint32_t arrayIndex,
                        uint8_t* buffer, uint32_t bufferSize) override;
  Status TdhFormatProperty(const uint8_t* eventInfo, const uint8_t* mapInfo, uint32_t pointerSize,
                           uint16_t inType, uint16_t outType, uint16_t propertyLength,
                           uint16_t userDataLength, const uint8_t* userData, uint32_t* bufferSize,
                           char16_t* buffer, uint16_t* consumed) override;

 private:
  ReplayEtw() = default;
  core::Error load(std::string_view text, std::string_view origin);

  // What one EnableTraceEx2 asked of a provider.
  struct Enabled {
    uint8_t level = 0;
    uint64_t matchAny = 0;
    uint64_t matchAll = 0;
    bool hasIdFilter = false;
    bool idFilterIn = true;
    std::set<uint16_t> ids;
  };
  struct Session {
    std::u16string name;
    std::array<uint8_t, 32> groupMask{};
    std::map<Guid, Enabled> providers;
  };
  struct Recorded {
    RecordHeader header;
    std::unique_ptr<SyntheticRecord> record;
  };
  // Whether a live session named `name` would receive an event with `header`; requires mu_.
  bool wouldDeliver(const std::u16string& name, const RecordHeader& header) const;
  struct Consumer {
    std::u16string name;
    LogFile logFile;
    bool closed = false;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::u16string, std::deque<Recorded>> recorded_;  // guarded by mu_
  std::map<TraceHandle, Session> sessions_;                  // guarded by mu_
  std::map<TraceHandle, Consumer> consumers_;                // guarded by mu_
  TraceHandle nextHandle_ = 1;                               // guarded by mu_
};

}  // namespace ostrel::platform::etw
