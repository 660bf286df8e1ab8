#pragma once
// Lifetime of one tail's task: asked to end by Kill, dying from then on, dead once the task has
// cleaned up. The first non-empty reason given to Kill is the one reported; a Kill without a
// reason (a plain stop) may still be followed by a reason, which then wins.
//
// Thread-safety: every member is safe from any thread. Done() is called once, by the task.

#include <mutex>

#include "core/context.h"
#include "core/error.h"

namespace ostrel::tail::util {

// Reported by waits that were cut short because the lifetime is dying.
const core::Error& ErrDying();

class Lifetime {
 public:
  Lifetime();
  ~Lifetime();
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  void Kill(const core::Error& reason);
  // Ends at the first Kill.
  const core::Context& Dying() const { return dying_; }
  // Ends once Done() was called.
  const core::Context& Dead() const { return dead_; }
  bool Alive() const { return !dying_.Ended(); }
  // Blocks until dead; the reason (empty for a plain stop or a normal end).
  core::Error Wait() const;
  // The reason given so far (empty while alive).
  core::Error Err() const;
  // Marks the task as ended (dying too, if nobody asked it to end).
  void Done();

 private:
  mutable std::mutex mu_;
  core::Error reason_;  // guarded by mu_
  core::Context dying_;
  core::CancelFunc cancelDying_;
  core::Context dead_;
  core::CancelFunc cancelDead_;
};

}  // namespace ostrel::tail::util
