#pragma once
// ETWProvider: the general catalogue record, one provider subscribed on one session with its level,
// keyword mask and event-ID filter, and the three optional hooks that handle its events.
//
// Thread-safety: a record is built before its session starts and only read afterwards, by that
// session's processing thread; the hooks it holds must therefore keep no unsynchronised state.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/collectors/etw/provider.h"
#include "core/result.h"

namespace ostrel::agent::collectors::etw::providers {

using eventHeaderFilter = std::function<bool(const ostrel::etw::EventHeader&)>;
using eventPropertiesFilter = std::function<bool(const ostrel::etw::Event&, Properties&)>;
using eventFormatter = std::function<void(event::ECSEvent&)>;

// Verbose: every event the provider writes, before the keyword and event-ID filters.
inline constexpr ostrel::etw::TraceLevel kProviderLevel = 5;

class ETWProvider : public Provider {
 public:
  ETWProvider() = default;

  // Absent hooks keep every header, keep every event, and add nothing to the generic formatting.
  eventHeaderFilter HeaderFilter;
  eventPropertiesFilter PropertiesFilter;
  eventFormatter Formatter;
  ostrel::etw::ProviderOption Options;
  std::string Name;
  std::vector<ostrel::etw::EnableFlag> Flags;
  ostrel::etw::Guid GUID{};

  void Format(event::ECSEvent& record) const override;
  std::vector<ostrel::etw::EnableFlag> GetFlags() const override { return Flags; }
  ostrel::etw::Guid GetGUID() const override { return GUID; }
  const std::string& GetName() const override { return Name; }
  ostrel::etw::ProviderOption GetOptions() const override { return Options; }
  bool ValidateHeader(const ostrel::etw::EventHeader& header) const override;
  bool ValidateProperties(const ostrel::etw::Event& event, Properties& properties) const override;
};

// A record for `name` and the GUID text `guid` (braced, either case), enabled at level 5 with
// `keywords` as its MatchAnyKeyword (0: every keyword), one positive event-ID filter when
// `eventIds` is not empty, and without value maps (numeric codes stay numeric).
// Error: "could not build GUID for '<name>': <cause>".
[[nodiscard]] core::Result<ETWProvider> NewETWProvider(std::string_view name, std::string_view guid,
                                                       uint64_t keywords, std::vector<uint16_t> eventIds);

// The remote-thread record: besides its ETWProvider, leaves out threads created by the agent itself
// or by the System process (ID 4), which would otherwise flood the user session.
class ThreadProvider : public ETWProvider {
 public:
  ThreadProvider(ETWProvider base, uint32_t ownPid) : ETWProvider(std::move(base)), pid(ownPid) {}
  bool ValidateHeader(const ostrel::etw::EventHeader& header) const override;

  const uint32_t pid;
};

}  // namespace ostrel::agent::collectors::etw::providers
