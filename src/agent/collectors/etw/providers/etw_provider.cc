#include "agent/collectors/etw/providers/etw_provider.h"

#include <string>

namespace ostrel::agent::collectors::etw::providers {

namespace {
constexpr uint32_t kSystemProcessId = 4;
}

void ETWProvider::Format(event::ECSEvent& record) const {
  if (Formatter) Formatter(record);
}

bool ETWProvider::ValidateHeader(const ostrel::etw::EventHeader& header) const {
  return !HeaderFilter || HeaderFilter(header);
}

bool ETWProvider::ValidateProperties(const ostrel::etw::Event& event, Properties& properties) const {
  return !PropertiesFilter || PropertiesFilter(event, properties);
}

core::Result<ETWProvider> NewETWProvider(std::string_view name, std::string_view guid, uint64_t keywords,
                                         std::vector<uint16_t> eventIds) {
  auto parsed = ostrel::etw::ParseGuid(guid);
  if (!parsed.ok()) {
    return core::Error::Wrap(
        "could not build GUID for '" + std::string(name) + "': " + parsed.error().Message(), parsed.error());
  }
  ETWProvider p;
  p.Name = std::string(name);
  p.GUID = *parsed;
  std::shared_ptr<const ostrel::etw::EventFilter> filter;
  if (!eventIds.empty()) filter = ostrel::etw::NewEventIdFilter(std::move(eventIds), /*positive=*/true);
  p.Options = [keywords, filter](ostrel::etw::ProviderOptions& o) {
    o.Level = kProviderLevel;
    o.MatchAnyKeyword = keywords;
    if (filter) o.Filters = {filter};
    o.IgnoreMapInfo = true;
  };
  return p;
}

bool ThreadProvider::ValidateHeader(const ostrel::etw::EventHeader& header) const {
  if (header.ProcessID == pid || header.ProcessID == kSystemProcessId) return false;
  return ETWProvider::ValidateHeader(header);
}

}  // namespace ostrel::agent::collectors::etw::providers
