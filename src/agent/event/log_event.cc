#include "agent/event/log_event.h"

#include <chrono>

#include "core/timefmt.h"

namespace ostrel::agent::event {

Event NewLogEvent(std::string_view message, log::Level level) {
  Event ev = Pool().Take();
  ev->Log->Logger.assign("OSTREL-Endpoint");
  ev->Event->Provider.assign("OSTREL-Endpoint");
  ev->Event->Kind.assign("event");
  ev->Event->Category = {"host"};
  ev->Event->Reason.assign(message);
  ev->Log->Level.assign(log::LevelName(level));
  ev->Timestamp.clear();
  core::AppendEventTime(ev->Timestamp, std::chrono::system_clock::now());
  return ev;
}

}  // namespace ostrel::agent::event
