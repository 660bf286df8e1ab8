#pragma once
// ECSEvent: the event record, a tree of field groups named after the Elastic Common Schema plus
// the agent's own group "ostrel". Producers take a record from the EventPool (event_pool.h), fill
// members of its preallocated groups and finish it with Event::ToRawEvent.
//
// Thread-safety: none; a record belongs to one task between take and ToRawEvent/Reset.

#include <memory>
#include <string>

#include "agent/event/fields.h"
#include "agent/event/raw_event.h"
#include "agent/event/text_list.h"
#include "core/result.h"

namespace ostrel::agent::event {

struct ECSEvent {
  std::unique_ptr<ErrorFields> Error;
  std::unique_ptr<UserFields> User;
  std::unique_ptr<FileFields> File;
  std::unique_ptr<ActionFields> Action;
  std::unique_ptr<SourceDestFields> Destination;
  std::unique_ptr<DLLFields> DLL;
  std::unique_ptr<DNSFields> DNS;
  std::unique_ptr<EventFields> Event;
  std::unique_ptr<URLFields> URL;
  std::unique_ptr<AgentFields> Agent;
  std::unique_ptr<LogFields> Log;
  std::unique_ptr<HostFields> Host;
  std::unique_ptr<NetworkFields> Network;
  std::unique_ptr<ProcessFields> Process;
  std::unique_ptr<RegistryFields> Registry;
  std::unique_ptr<OstrelFields> Ostrel;
  std::unique_ptr<SourceDestFields> Source;
  std::string Timestamp;  // "@timestamp", see core::AppendEventTime
  TextList Tags;

  // Writes the defaults every record carries: agent.id, agent.version, an empty
  // action.properties, host.hostname, host.os.type and the current host.ip snapshot.
  void setDefaultValues();
  // Clears every value; every attached group stays attached, the dns.answers reference keeps
  // pointing to a now empty list.
  void clear();
  // Serialises the record (no HTML escaping, no trailing newline). A fault while encoding
  // (a value too deeply nested inside action.properties, a throwing own form) is logged; the
  // record then loses action.properties and is encoded once more.
  [[nodiscard]] core::Result<RawEvent> marshal();
};

// A record with the preallocated shape (every group producers fill is attached) and the defaults.
std::unique_ptr<ECSEvent> newEvent();
// Attaches any group of the preallocated shape that is missing (a producer may have detached one);
// groups already attached, and their contents, are left as they are.
void ensureShape(ECSEvent& ev);

}  // namespace ostrel::agent::event
