#pragma once
// Session and provider options, and provider-side event filters.
//
// Option functions mutate one options value in place; constructors apply them in order after the
// defaults. Filters are immutable values shared by pointer.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace ostrel::etw {

using EnableFlag = uint32_t;
using EnableProperty = uint32_t;
using EventFilterType = uint32_t;
using LogFileMode = uint32_t;
using TraceLevel = uint8_t;

inline constexpr EventFilterType kEventFilterTypeEventId = 0x80000200;
inline constexpr LogFileMode kSystemLoggerMode = 0x2000000;
inline constexpr LogFileMode kRealTimeMode = 0x100;

struct SessionOptions {
  std::string Name;
  bool IgnoreMapInfo = false;
  std::vector<EnableFlag> Flags;
  std::vector<LogFileMode> LogFileModes;
  bool Kernel = false;
};
using SessionOption = std::function<void(SessionOptions&)>;

SessionOption WithName(std::string name);
SessionOption WithSessionIgnoreMapInfo(bool ignore);
SessionOption WithFlags(std::vector<EnableFlag> flags);
SessionOption WithLogFileModes(std::vector<LogFileMode> modes);
SessionOption WithKernel(bool kernel);

// The Windows EVENT_FILTER_DESCRIPTOR: `Ptr` points at `Size` bytes of filter data.
struct FilterDescriptor {
  const uint8_t* Ptr = nullptr;
  uint32_t Size = 0;
  uint32_t Type = 0;
};

// A descriptor together with the data it points at; `Close` runs after the provider has been
// enabled. The data lives as long as this value.
struct EventFilterDescriptor {
  FilterDescriptor Descriptor;
  std::shared_ptr<const std::vector<uint8_t>> Data;
  std::function<void()> Close;
};

class EventFilter {
 public:
  virtual ~EventFilter() = default;
  virtual core::Result<EventFilterDescriptor> Descriptor() const = 0;
  virtual core::Result<std::shared_ptr<const EventFilter>> Merge(const EventFilter& other) const = 0;
  virtual EventFilterType Type() const = 0;
};

// Keeps (PositiveFilter) or drops the listed event IDs.
class EventIdFilter : public EventFilter {
 public:
  EventIdFilter(std::vector<uint16_t> ids, bool positive)
      : EventIds(std::move(ids)), PositiveFilter(positive) {}

  // The EVENT_FILTER_EVENT_ID block: FilterIn byte, reserved byte, 16-bit count, the IDs.
  core::Result<EventFilterDescriptor> Descriptor() const override;
  core::Result<std::shared_ptr<const EventFilter>> Merge(const EventFilter& other) const override;
  EventFilterType Type() const override { return kEventFilterTypeEventId; }

  const std::vector<uint16_t> EventIds;
  const bool PositiveFilter;
};

std::shared_ptr<const EventFilter> NewEventIdFilter(std::vector<uint16_t> ids, bool positive);

struct ProviderOptions {
  TraceLevel Level = 5;
  uint64_t MatchAnyKeyword = 0;
  uint64_t MatchAllKeyword = 0;
  std::vector<EnableProperty> EnableProperties;
  std::vector<std::shared_ptr<const EventFilter>> Filters;
  bool TriggerRundown = false;
  bool IgnoreMapInfo = false;
};
using ProviderOption = std::function<void(ProviderOptions&)>;

ProviderOption WithLevel(TraceLevel level);
ProviderOption WithMatchKeywords(uint64_t anyKeyword, uint64_t allKeyword);
ProviderOption WithProperty(EnableProperty property);
ProviderOption WithFilter(std::shared_ptr<const EventFilter> filter);
ProviderOption WithRundown(bool trigger);
ProviderOption WithIgnoreMapInfo(bool ignore);

}  // namespace ostrel::etw
