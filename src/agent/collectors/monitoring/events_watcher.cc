#include "agent/collectors/monitoring/events_watcher.h"

#include <chrono>

#include "agent/event/event_pool.h"
#include "core/log.h"
#include "core/ticker.h"
#include "core/timefmt.h"

namespace ostrel::agent::collectors::monitoring {

core::Result<std::unique_ptr<EventsWatcher>> NewEventsWatcher(EventsWatcherConfig config) {
  if (!config.InputEvents || !config.OutputEvents) {
    return core::Error::New("events channels are required");
  }
  // A negative threshold would make the ticker fail at start; it is as unusable as none.
  if (config.NoEventsThreshold <= core::Duration::zero())
    config.NoEventsThreshold = kDefaultNoEventsThreshold;
  if (config.SecondLength <= core::Duration::zero()) config.SecondLength = std::chrono::seconds(1);
  return std::make_unique<EventsWatcher>(std::move(config));
}

void EventsWatcher::Start() {
  log::Info().Msg("Starting Events watcher");
  core::Ticker ticker(config_.NoEventsThreshold);
  const core::Context background = core::Context::Background();
  for (;;) {
    auto received = config_.InputEvents->Recv(background, ticker.Next());
    if (received.status == core::RecvStatus::kClosed) break;
    if (received.ok()) {
      ticker.Reset();
      timeWithoutEvents_ = core::Duration::zero();
      config_.OutputEvents->Send(background, std::move(*received.value));
      continue;
    }
    ticker.Advance();
    timeWithoutEvents_ += config_.NoEventsThreshold;
    sendInactivityEvent();
  }
  log::Info().Msg("Stopped Events watcher");
}

void EventsWatcher::sendInactivityEvent() {
  event::Event ev = event::Pool().Take();
  ev->Timestamp.clear();
  core::AppendEventTime(ev->Timestamp, std::chrono::system_clock::now());
  ev->Event->Kind.assign("metric");
  ev->Event->Category = {"host"};
  ev->Event->Type = {"info"};
  ev->Event->Action.assign("agent-inactivity");
  ev->Action->Properties["time_without_events"] =
      core::Value(static_cast<int64_t>(timeWithoutEvents_ / config_.SecondLength));
  auto raw = ev.ToRawEvent();  // a failure is logged there; the event is lost
  if (!raw.ok()) return;
  config_.OutputEvents->Send(core::Context::Background(), std::move(*raw));
}

}  // namespace ostrel::agent::collectors::monitoring
