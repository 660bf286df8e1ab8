#include "agent/event/record.h"

#include "agent/config/identity.h"
#include "agent/event/fields_layout.h"
#include "core/log.h"
#include "json/json.h"
#include "platform/os_type.h"

namespace ostrel::agent::event {
namespace {

template <class T>
T& attach(std::unique_ptr<T>& group) {
  if (!group) group = std::make_unique<T>();
  return *group;
}

// A process group as producers find it: hash, thread and a parent with its own hash.
void shapeProcess(std::unique_ptr<ProcessFields>& p) {
  attach(p);
  attach(p->Hash);
  attach(p->Thread);
  attach(attach(p->Parent).Hash);
}

void shapeExtendedProcess(std::unique_ptr<OstrelExtendedProcessFields>& p) {
  attach(p);
  shapeProcess(p->Process);
  attach(p->Ostrel);
}

core::Result<RawEvent> encode(const ECSEvent& ev) {
  core::Result<std::string> text = json::JSONMarshal(ev);
  if (!text) return text.error();
  return RawEvent(std::move(*text));
}

}  // namespace

void ensureShape(ECSEvent& event) {
  ECSEvent* ev = &event;
  attach(ev->Agent);
  attach(ev->Action);
  attach(ev->Destination);
  attach(ev->Event);
  attach(ev->Error);
  attach(ev->Network);
  attach(ev->Source);
  attach(ev->URL);
  attach(attach(ev->DLL).Hash);
  attach(attach(ev->File).Hash);
  attach(attach(ev->DNS).Question);
  attach(attach(ev->Host).Os);
  auto& log = attach(ev->Log);
  attach(log.File);
  attach(attach(log.Origin).File);
  shapeProcess(ev->Process);
  attach(attach(ev->Registry).Data);
  auto& ostrel = attach(ev->Ostrel);
  attach(ostrel.Agent);
  attach(ostrel.Host);
  attach(ostrel.Process);
  attach(attach(ostrel.SourceFile).Hash);
  shapeExtendedProcess(ostrel.SourceProcess);
  shapeExtendedProcess(ostrel.TargetProcess);
  auto& user = attach(ev->User);
  attach(user.Group);
  attach(attach(user.Effective).Group);
  attach(attach(user.Changes).Group);
  attach(attach(user.Target).Group);
}

std::unique_ptr<ECSEvent> newEvent() {
  auto ev = std::make_unique<ECSEvent>();
  ensureShape(*ev);
  ev->setDefaultValues();
  return ev;
}

void ECSEvent::setDefaultValues() {
  // assign() into the kept strings: no allocation once a record has been through one cycle.
  attach(Agent).ID.assign(*config::AgentID());
  Agent->Version.assign(config::AgentVersion());
  attach(Action).Properties.clear();
  auto& host = attach(Host);
  host.Hostname.assign(*config::Hostname());
  attach(host.Os).Type.assign(platform::OSType());
  host.IP = config::HostIPs();
}

void ECSEvent::clear() { json::ClearValue(*this); }

core::Result<RawEvent> ECSEvent::marshal() {
  try {
    return encode(*this);
  } catch (...) {
    log::Error()
        .Str("Provider", Event ? std::string_view(Event->Provider) : std::string_view())
        .Uint("Code", Event ? Event->Code : 0)
        .Msg("panic during event marshalling, removing action properties");
  }
  if (Action) Action->Properties.clear();
  return encode(*this);
}

}  // namespace ostrel::agent::event
