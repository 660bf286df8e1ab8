#pragma once
// EventsWatcher: sits between the event collectors and the events channel. Every collected event
// passes through unchanged; when none has passed for NoEventsThreshold, an inactivity event
// ("agent-inactivity", with the whole seconds of inactivity accumulated so far) is written instead,
// again after every further threshold, so that the server can tell a silent host from a dead agent.
//
//   auto watcher = NewEventsWatcher({.InputEvents = in, .OutputEvents = events});
//   std::shared_ptr<EventsWatcher> w = std::move(*watcher);
//   core::Go(&wg, onPanic, [w] { w->Start(); });
//
// Thread-safety: Start runs on one task and is the only reader of InputEvents; the channels are
// shared with their other users. Start may be called once.

#include <memory>

#include "agent/event/raw_event.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/result.h"

namespace ostrel::agent::collectors::monitoring {

using RawEventChannel = core::Channel<event::RawEvent>;

inline constexpr core::Duration kDefaultNoEventsThreshold = std::chrono::minutes(30);

struct EventsWatcherConfig {
  // From the collectors; the watcher ends when it is closed.
  std::shared_ptr<RawEventChannel> InputEvents{};
  // The events channel; never closed by the watcher.
  std::shared_ptr<RawEventChannel> OutputEvents{};
  // Zero or negative: kDefaultNoEventsThreshold.
  core::Duration NoEventsThreshold{};
  // The length of one reported second of inactivity; zero or negative: one second. Tests shorten
  // it together with the threshold so that whole-second thresholds run in milliseconds.
  core::Duration SecondLength{};
};

class EventsWatcher {
 public:
  explicit EventsWatcher(EventsWatcherConfig config) : config_(std::move(config)) {}

  // Logs "Starting Events watcher", forwards and watches until InputEvents is closed, logs
  // "Stopped Events watcher". Each send waits until the events channel takes the event.
  void Start();

  const EventsWatcherConfig& Config() const { return config_; }

 private:
  void sendInactivityEvent();

  const EventsWatcherConfig config_;
  core::Duration timeWithoutEvents_{};  // accumulated since the last event passed
};

// Fails with "events channels are required" when either channel is missing; fills the defaults.
[[nodiscard]] core::Result<std::unique_ptr<EventsWatcher>> NewEventsWatcher(EventsWatcherConfig config);

}  // namespace ostrel::agent::collectors::monitoring
