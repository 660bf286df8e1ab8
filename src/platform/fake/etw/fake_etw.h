#pragma once
// A scripted EtwApi for tests: it records every call with its arguments and byte blocks, answers
// with scripted status codes (0 when nothing is scripted), and delivers synthetic records to the
// consumer blocked in ProcessTrace. tdh questions about delivered records are answered by the
// tdh stand-in, with scripted format failures on top.
//
// Thread-safety: every member is safe from any thread; ProcessTrace blocks its caller until the
// consumer handle is closed (or a scripted end status is set).

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/etw/etw_api.h"
#include "platform/etw/linux/synthetic_record.h"

namespace ostrel::platform::fake {

using etw::Guid;
using etw::Status;
using etw::TraceHandle;

struct EtwCall {
  std::string name;            // "StartTrace", "ControlTrace", "EnableTraceEx2", ...
  std::vector<uint64_t> args;  // the scalar arguments in call order
  std::u16string text;         // a session name or property/map name, when one is passed
  std::vector<uint8_t> block;  // a copy of the byte block passed (properties, parameters, mask)
  std::vector<std::vector<uint8_t>> filters;  // for EnableTraceEx2: each filter descriptor's data
  std::vector<uint32_t> filterTypes;          // and its type
  Guid guid{};
  bool hadBlock = false;
};

class FakeEtw : public etw::EtwApi {
 public:
  FakeEtw() = default;

  // Statuses returned by the next calls of `call`, in order; later calls return 0.
  void Script(const std::string& call, std::vector<Status> statuses);
  // Makes TraceQueryInformation/TraceSetInformation absent (before Windows 8).
  void SetTraceInformationAbsent(bool absent);
  // The group mask TraceQueryInformation reports.
  void SetGroupMask(const std::array<uint32_t, 8>& mask);
  void SetVersion(uint32_t major, uint32_t minor);
  // The EventsLost member a query reports.
  void SetEventsLost(uint32_t lost);
  // Status ProcessTrace returns once the queued records are delivered, instead of blocking.
  void SetProcessTraceEnd(Status status);
  // The n-th (0-based) TdhFormatProperty call from now on returns `status`.
  void FailFormatCall(size_t n, Status status);

  // Queues a record for the consumer; delivered by a running (or the next) ProcessTrace.
  void Deliver(std::shared_ptr<etw::SyntheticRecord> record);
  // Blocks until a ProcessTrace is waiting with nothing left to deliver (no sleeping in tests).
  void WaitIdle();

  std::vector<EtwCall> Calls() const;
  std::vector<EtwCall> Calls(const std::string& name) const;
  size_t FormatCalls() const;

  Status StartTrace(TraceHandle* handle, const char16_t* name, uint8_t* properties) override;
  Status ControlTrace(TraceHandle handle, const char16_t* name, uint8_t* properties,
                      uint32_t control) override;
  Status EnableTraceEx2(TraceHandle handle, const Guid& provider, uint32_t controlCode, uint8_t level,
                        uint64_t matchAnyKeyword, uint64_t matchAllKeyword, uint32_t timeoutMs,
                        const uint8_t* parameters) override;
  TraceHandle OpenTrace(const etw::LogFile& logFile, Status* lastError) override;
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
  Status next(const std::string& call);  // requires mu_
  void log(EtwCall call);                // requires mu_

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Status>> scripts_;
  std::vector<EtwCall> calls_;
  bool traceInfoAbsent_ = false;
  std::array<uint32_t, 8> groupMask_{};
  uint32_t major_ = 10, minor_ = 0;
  uint32_t eventsLost_ = 0;
  std::optional<Status> processEnd_;
  std::map<size_t, Status> formatFailures_;
  size_t formatCalls_ = 0;
  std::deque<std::shared_ptr<etw::SyntheticRecord>> pending_;
  TraceHandle nextHandle_ = 100;
  std::map<TraceHandle, std::u16string> sessions_;
  std::map<TraceHandle, etw::LogFile> consumers_;
  std::map<TraceHandle, std::u16string> consumerNames_;
  std::map<TraceHandle, bool> closed_;
  bool idle_ = false;
};

}  // namespace ostrel::platform::fake
