#include "etw/options.h"

#include "platform/etw/layout.h"

namespace ostrel::etw {

SessionOption WithName(std::string name) {
  return [name = std::move(name)](SessionOptions& o) { o.Name = name; };
}
SessionOption WithSessionIgnoreMapInfo(bool ignore) {
  return [ignore](SessionOptions& o) { o.IgnoreMapInfo = ignore; };
}
SessionOption WithFlags(std::vector<EnableFlag> flags) {
  return [flags = std::move(flags)](SessionOptions& o) { o.Flags = flags; };
}
SessionOption WithLogFileModes(std::vector<LogFileMode> modes) {
  return [modes = std::move(modes)](SessionOptions& o) { o.LogFileModes = modes; };
}
SessionOption WithKernel(bool kernel) {
  return [kernel](SessionOptions& o) { o.Kernel = kernel; };
}

ProviderOption WithLevel(TraceLevel level) {
  return [level](ProviderOptions& o) { o.Level = level; };
}
ProviderOption WithMatchKeywords(uint64_t anyKeyword, uint64_t allKeyword) {
  return [anyKeyword, allKeyword](ProviderOptions& o) {
    o.MatchAnyKeyword = anyKeyword;
    o.MatchAllKeyword = allKeyword;
  };
}
ProviderOption WithProperty(EnableProperty property) {
  return [property](ProviderOptions& o) { o.EnableProperties.push_back(property); };
}
ProviderOption WithFilter(std::shared_ptr<const EventFilter> filter) {
  return [filter = std::move(filter)](ProviderOptions& o) { o.Filters.push_back(filter); };
}
ProviderOption WithRundown(bool trigger) {
  return [trigger](ProviderOptions& o) { o.TriggerRundown = trigger; };
}
ProviderOption WithIgnoreMapInfo(bool ignore) {
  return [ignore](ProviderOptions& o) { o.IgnoreMapInfo = ignore; };
}

std::shared_ptr<const EventFilter> NewEventIdFilter(std::vector<uint16_t> ids, bool positive) {
  return std::make_shared<const EventIdFilter>(std::move(ids), positive);
}

core::Result<EventFilterDescriptor> EventIdFilter::Descriptor() const {
  if (EventIds.size() > 0xFFFF) return core::Error::New("too many event IDs in one filter");
  auto data = std::make_shared<std::vector<uint8_t>>(4 + 2 * EventIds.size());
  uint8_t* p = data->data();
  p[0] = PositiveFilter ? 1 : 0;
  p[1] = 0;
  platform::etw::Store<uint16_t>(p, 2, static_cast<uint16_t>(EventIds.size()));
  for (size_t i = 0; i < EventIds.size(); ++i) platform::etw::Store<uint16_t>(p, 4 + 2 * i, EventIds[i]);
  EventFilterDescriptor d;
  d.Descriptor = FilterDescriptor{data->data(), static_cast<uint32_t>(data->size()), Type()};
  d.Data = std::move(data);
  d.Close = [] {};
  return d;
}

core::Result<std::shared_ptr<const EventFilter>> EventIdFilter::Merge(const EventFilter& other) const {
  const auto* o = dynamic_cast<const EventIdFilter*>(&other);
  if (o == nullptr) return core::Error::New("can't merge filters of different types");
  if (o->PositiveFilter != PositiveFilter) {
    return core::Error::New("can't use positive and negative Event ID filters together");
  }
  std::vector<uint16_t> ids = EventIds;
  ids.insert(ids.end(), o->EventIds.begin(), o->EventIds.end());
  return NewEventIdFilter(std::move(ids), PositiveFilter);
}

}  // namespace ostrel::etw
