#pragma once
// ForwarderHealth: whether the forwarder is retrying a send the intake did not take. The forwarder
// sets it when a send fails and clears it when one succeeds; a router that may wait for the
// forwarder (RouterConfig::WaitWhileHealthy) reads it to decide between waiting and spooling.
//
// Thread-safety: every member is safe from any thread.

#include <atomic>

namespace ostrel::agent::event::buffer {

class ForwarderHealth {
 public:
  bool Retrying() const { return retrying_.load(std::memory_order_relaxed); }
  void SetRetrying(bool retrying) { retrying_.store(retrying, std::memory_order_relaxed); }

 private:
  std::atomic<bool> retrying_{false};
};

}  // namespace ostrel::agent::event::buffer
