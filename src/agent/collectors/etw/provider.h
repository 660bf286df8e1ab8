#pragma once
// Provider: one catalogue entry of the ETW collector, as its session callback uses it.
//
// A session routes each event to the provider that subscribed to it; the provider decides, in this
// order, whether to keep the event by its header (before any payload decoding), whether to keep it
// by its decoded properties (and may rewrite entries of the map it is given), and how to complete
// the record after the generic property mapping.
//
// Thread-safety: a provider is built before its session starts and is used afterwards by that
// session's processing thread only; providers that hold shared state (caches) make it safe for
// concurrent use themselves.

#include <string>
#include <string_view>
#include <vector>

#include "agent/event/record.h"
#include "core/value.h"
#include "etw/event.h"
#include "etw/guid.h"
#include "etw/options.h"

namespace ostrel::agent::collectors::etw {

// The decoded property map of one event (name -> text, list or nested map).
using Properties = core::Value::Map;

// The property `name` when it is a text, else null.
inline const std::string* TextProperty(const Properties& properties, std::string_view name) {
  const auto it = properties.find(name);
  if (it == properties.end() || !it->second.IsString()) return nullptr;
  return &it->second.AsString();
}

class Provider {
 public:
  virtual ~Provider() = default;

  // Completes the record after the generic property formatters have run.
  virtual void Format(event::ECSEvent& record) const = 0;
  // Kernel enable flags; only the kernel session uses them.
  virtual std::vector<ostrel::etw::EnableFlag> GetFlags() const = 0;
  virtual ostrel::etw::Guid GetGUID() const = 0;
  virtual const std::string& GetName() const = 0;
  virtual ostrel::etw::ProviderOption GetOptions() const = 0;
  // False drops the event before its payload is decoded.
  virtual bool ValidateHeader(const ostrel::etw::EventHeader& header) const = 0;
  // False drops the event; may rewrite entries of `properties`.
  virtual bool ValidateProperties(const ostrel::etw::Event& event, Properties& properties) const = 0;
};

}  // namespace ostrel::agent::collectors::etw
