#pragma once
// EventPool: reusable event records, and Event, the handle a producer holds while it fills one.
//
//   event::Event ev = event::Pool().Take();
//   ev->Process->Pid = 42;
//   core::Result<event::RawEvent> raw = ev.ToRawEvent();   // the record is back in the pool
//
// A record taken from the pool has the preallocated shape and the defaults. Records go back only
// through Reset (directly, through ToRawEvent, or when a handle still holding one is destroyed),
// which clears them and reapplies the defaults, so each reuse picks up the current host addresses.
//
// Thread-safety: EventPool is safe for concurrent Take and return. An Event and its record belong
// to one task.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/event/raw_event.h"
#include "agent/event/record.h"
#include "core/result.h"

namespace ostrel::agent::event {

class EventPool;

// Owns one taken record until Reset or ToRawEvent hands it back to its pool.
class Event {
 public:
  Event() = default;
  Event(Event&& other) noexcept;
  Event& operator=(Event&& other) noexcept;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { Reset(); }

  explicit operator bool() const { return rec_ != nullptr; }
  // Using an empty handle (after Reset or ToRawEvent) is a programming fault.
  ECSEvent* operator->() const { return &**this; }
  ECSEvent& operator*() const;
  ECSEvent* get() const { return rec_.get(); }

  // Clears the record, reapplies the defaults and returns it to the pool. The handle is empty
  // afterwards; calling Reset on an empty handle does nothing.
  void Reset();
  // Serialises the record, then resets it whatever the outcome. An error (the event is lost) is
  // logged as "Error while marshalling event" and returned.
  [[nodiscard]] core::Result<RawEvent> ToRawEvent();

 private:
  friend class EventPool;
  Event(std::unique_ptr<ECSEvent> rec, EventPool* pool) : rec_(std::move(rec)), pool_(pool) {}

  std::unique_ptr<ECSEvent> rec_;
  EventPool* pool_ = nullptr;
};

class EventPool {
 public:
  // Records beyond `maxIdle` idle ones are freed when returned.
  explicit EventPool(size_t maxIdle = 1024) : maxIdle_(maxIdle) {}
  EventPool(const EventPool&) = delete;
  EventPool& operator=(const EventPool&) = delete;

  // An idle record, or a new one made by newEvent when none is idle.
  Event Take();
  size_t Idle() const;

 private:
  friend class Event;
  void put(std::unique_ptr<ECSEvent> rec);

  const size_t maxIdle_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<ECSEvent>> idle_;  // guarded by mu_
};

// The process-wide pool every producer uses.
EventPool& Pool();

}  // namespace ostrel::agent::event
