#pragma once
// The router: takes each batch from the buffer and offers it to the forwarder without waiting; when
// no forwarder consumer is waiting at that instant, it writes the batch to a spool file instead, so
// the buffer never waits for the network. A router given WaitWhileHealthy waits for a consumer
// instead for as long as the forwarder is not retrying, and spools only while it is.
//
// Thread-safety: Consume() is the router's task body and runs on one thread.

#include <memory>
#include <string>

#include "agent/event/buffer/batch.h"
#include "agent/event/buffer/forwarder_health.h"
#include "agent/event/buffer/settlement.h"
#include "core/result.h"

namespace ostrel::agent::event::buffer {

struct RouterConfig {
  std::shared_ptr<BatchChannel> IncomingBatches{};  // from the buffer
  std::shared_ptr<BatchChannel> OutgoingBatches{};  // to the forwarder (unbuffered)
  std::string FilePath{};                           // the spool directory
  std::shared_ptr<Settlement> Settled{};            // optional: told of each batch spooled
  // Optional, for inputs that keep their data themselves until it is settled (the lines of a log
  // file stay in the file): while the forwarder shares this and is not retrying, a batch waits for
  // a free consumer, so that an intake that keeps up costs no spool file per batch; while it
  // retries, batches are spooled at once as without it.
  std::shared_ptr<ForwarderHealth> WaitWhileHealthy{};
};

class Router {
 public:
  // Routes until IncomingBatches is closed, then closes OutgoingBatches.
  void Consume();

 private:
  friend core::Result<std::unique_ptr<Router>> NewRouter(RouterConfig config);
  explicit Router(RouterConfig config) : config_(std::move(config)) {}
  void saveBatch(const Batch& batch);
  // Waits for a consumer while the forwarder is not retrying; true when the batch was taken.
  bool handOverWhileHealthy(BatchRef& batch);

  const RouterConfig config_;
};

// Fails with "FilePath must be provided", "An incoming batches channel must be provided",
// "An outgoing batches channel must be provided"; then creates the spool directory (mode 0750,
// with its parents) and removes temporary files that a crash left in it.
[[nodiscard]] core::Result<std::unique_ptr<Router>> NewRouter(RouterConfig config);

// Creates `directory` and its missing parents with mode 0750. Logs "Impossible to create dir".
[[nodiscard]] core::Error createSpoolDirectory(const std::string& directory);

}  // namespace ostrel::agent::event::buffer
