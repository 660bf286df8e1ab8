#pragma once
// The recorded-event format of the replay source: one JSON object per line, described in
// docs/etw-replay.md. Each line becomes a synthetic record whose information block and payload
// make the library's own decoding return the recorded property map.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/value.h"
#include "platform/etw/linux/synthetic_record.h"

namespace ostrel::platform::etw {

struct ReplayEvent {
  std::string session;
  std::string providerName;
  RecordHeader header;
  std::optional<std::string> userSid;  // "S-1-5-18"
  std::optional<uint32_t> terminalSessionId;
  std::optional<Guid> relatedActivityId;
  core::Value::Map properties;  // texts, nulls, lists and nested maps
};

core::Result<ReplayEvent> ParseReplayLine(std::string_view line);
// One line without its newline.
std::string FormatReplayLine(const ReplayEvent& event);
// The record as a live session would deliver it. Fails for property maps no event information
// block can describe (lists mixing texts and maps, lists of lists, lists of maps of different
// shapes) and for payloads above the 65535 bytes a record can carry.
core::Result<std::unique_ptr<SyntheticRecord>> EncodeReplayEvent(const ReplayEvent& event);

// Text forms shared with the converter.
core::Result<Guid> ParseGuidText(std::string_view text);
std::string GuidText(const Guid& guid);  // braces, upper case
// RFC 3339 ("2020-10-13T04:24:56.495Z", any offset) to 100-ns units since 1601-01-01 UTC.
core::Result<int64_t> ParseTimeStamp(std::string_view text);
std::string FormatTimeStamp(int64_t stamp);  // UTC, "Z", fraction without trailing zeros
core::Result<std::vector<uint8_t>> ParseSid(std::string_view text);

}  // namespace ostrel::platform::etw
