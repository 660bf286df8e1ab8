#pragma once
// A batch: the events that the buffer cut from the stream, with the reason of the cut. Handed by
// reference from the buffer to the router and on to the forwarder; once handed on, it belongs to
// the receiver.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/event/raw_event.h"
#include "core/channel.h"

namespace ostrel::agent::event::buffer {

using Reason = std::string;

inline constexpr std::string_view kMaxEventsReached = "MaxEventsReached";
inline constexpr std::string_view kMaxIntervalReached = "MaxIntervalReached";
inline constexpr std::string_view kManualFlush = "ManualFlush";

struct Batch {
  buffer::Reason Reason{};
  std::vector<RawEvent> Events{};
  // The events' numbers in the order the buffer took them from its input: [Begin, End).
  uint64_t Begin = 0;
  uint64_t End = 0;
};

using BatchRef = std::shared_ptr<Batch>;
using BatchChannel = core::Channel<BatchRef>;
using EventChannel = core::Channel<RawEvent>;
// Runs of raw events handed over in one step each, for producers that gather many at once (the
// tails of log files): one hand-over, and one thread switch, per run instead of per event.
using EventRun = std::vector<RawEvent>;
using EventRunChannel = core::Channel<EventRun>;

}  // namespace ostrel::agent::event::buffer
