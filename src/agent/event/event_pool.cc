#include "agent/event/event_pool.h"

#include <stdexcept>

#include "core/log.h"
#include "core/losses.h"

namespace ostrel::agent::event {

Event::Event(Event&& other) noexcept : rec_(std::move(other.rec_)), pool_(other.pool_) {}

Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    Reset();
    rec_ = std::move(other.rec_);
    pool_ = other.pool_;
  }
  return *this;
}

ECSEvent& Event::operator*() const {
  if (!rec_) throw std::logic_error("event record used after Reset or ToRawEvent");
  return *rec_;
}

void Event::Reset() {
  if (!rec_) return;
  rec_->clear();
  ensureShape(*rec_);
  rec_->setDefaultValues();
  pool_->put(std::move(rec_));
}

core::Result<RawEvent> Event::ToRawEvent() {
  core::Result<RawEvent> raw = (**this).marshal();
  Reset();
  if (!raw) {
    log::Error().Err(raw.error()).Msg("Error while marshalling event");
    core::losses::EventsLost(1, "Lost an event that could not be serialised");
  }
  return raw;
}

Event EventPool::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<ECSEvent> rec = std::move(idle_.back());
      idle_.pop_back();
      return Event(std::move(rec), this);
    }
  }
  return Event(newEvent(), this);
}

size_t EventPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void EventPool::put(std::unique_ptr<ECSEvent> rec) {
  std::lock_guard lock(mu_);
  if (idle_.size() < maxIdle_) idle_.push_back(std::move(rec));
}

EventPool& Pool() {
  static EventPool pool;
  return pool;
}

}  // namespace ostrel::agent::event
