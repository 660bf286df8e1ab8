#pragma once
// The forwarder: sends spooled files first, oldest first, then fresh batches from the router, each
// through the shipper under an exponential back-off bound to the delivery context (no overall
// limit by default). A spool file is deleted once its events are delivered or finally refused; a
// fresh batch the intake does not take at the first attempt is written to a spool file before it is
// retried, so that a crash during an outage loses none of it and it counts as settled.
//
// Thread-safety: Consume() is the forwarder's task body; it runs NumConsummers consumer threads.
// The configuration is immutable; the shipper must be safe for concurrent use.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/event/buffer/batch.h"
#include "agent/event/buffer/forwarder_health.h"
#include "agent/event/buffer/settlement.h"
#include "agent/event/shipper/sender.h"
#include "core/backoff.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/result.h"

namespace ostrel::agent::event::buffer {

inline constexpr core::Duration kDefaultBackoffInitialInterval = std::chrono::milliseconds(500);
inline constexpr core::Duration kDefaultBackoffMaxInterval = std::chrono::seconds(60);
inline constexpr core::Duration kDefaultFilePollInterval = std::chrono::seconds(5);
inline constexpr size_t kPendingRemovals = 8;

struct ForwarderConfig {
  core::Context Context{};                     // the delivery context
  std::shared_ptr<BatchChannel> Batches{};     // from the router
  std::shared_ptr<shipper::Sender> Shipper{};  // shared with nobody that outlives the pipeline
  std::string FilePath{};                      // the spool directory
  core::Duration BackoffInitialInterval{};     // 0: 500 milliseconds
  core::Duration BackoffMaxElapsedTime{};      // 0: no limit
  core::Duration BackoffMaxInterval{};         // 0: 60 seconds
  int NumConsummers = 0;                       // 0: 1
  // While an idle consumer waits for a batch, it looks at the spool directory again this often, so
  // a file written just after it last looked is not left waiting for the next batch. 0: 5 seconds.
  core::Duration FilePollInterval{};
  // Optional: told of each fresh batch delivered, finally refused or spooled.
  std::shared_ptr<Settlement> Settled{};
  // Optional: set while a send is being retried, cleared when one succeeds or is finally refused.
  std::shared_ptr<ForwarderHealth> Health{};
};

class Forwarder {
 public:
  // Starts the consumers, waits for them, then spools whatever is still queued until Batches is
  // closed. A fault in a consumer is rethrown here once every consumer has ended.
  void Consume();

  const ForwarderConfig& GetConfig() const { return config_; }

 private:
  friend core::Result<std::unique_ptr<Forwarder>> NewForwarder(ForwarderConfig config);
  explicit Forwarder(ForwarderConfig config)
      : config_(std::move(config)), envelope_(config_.Shipper->EncodedEnvelope()) {}

  struct Work {
    std::vector<RawEvent> events;
    std::optional<std::string> fileName;  // set when the events came from a spool file
    // A spool file's content, checked, inside the shipper's envelope: the payload of a shipper that
    // sends spool files as they stand (events is empty).
    std::optional<std::string> payload;
    // A fresh batch's numbers in the pipeline's input (Batch::Begin, Batch::End).
    uint64_t begin = 0;
    uint64_t end = 0;
  };

  // Spool file names of a consumer's last directory listing, oldest first, not yet tried. Names
  // only ever arrive newer than the ones on disk, so these stay the oldest until they are used up
  // and the directory is listed again: a backlog is listed once, not once per file.
  using Listed = std::deque<std::string>;
  // What a consumer's last listing of the directory found nothing to send in: while no name has
  // been released since and the file poll interval has not passed, listing again would find
  // nothing either (files other processes put there wait at most that interval).
  struct EmptyListing {
    uint64_t releases = 0;
    core::TimePoint at{};
  };

  void consume();
  // False when there is nothing more to do (queue closed and empty).
  bool getEventsToSend(Listed& listed, std::optional<EmptyListing>& empty, std::optional<Work>& work);
  std::optional<std::string> getFileToSend(Listed& listed, std::optional<EmptyListing>& empty);
  std::optional<Work> loadEvents(const std::string& name);
  core::Error sendEvents(Work& work);
  // Writes a fresh batch whose first send failed to a spool file that stays taken, settles it and
  // makes it the file the send goes on retrying; on failure the batch stays in memory only.
  void keepOnDisk(Work& work);
  void postSendEvent(const core::Error& err, Work& work);
  // Deleting a delivered file waits on the file system's journal, so a helper thread of the lowest
  // priority does it and the consumer goes straight on to the next batch; the name stays taken
  // until the file is gone.
  void removeDelivered();
  // Spools a fresh batch; settles it once it is on disk.
  void saveBatch(const std::vector<RawEvent>& events, uint64_t begin, uint64_t end);
  void settle(uint64_t begin, uint64_t end);

  const ForwarderConfig config_;
  const std::optional<shipper::Sender::Envelope> envelope_;
  // Names of delivered spool files, still taken, on their way to removeDelivered.
  core::Channel<std::string> delivered_{kPendingRemovals};
};

// Fails with "filePath must be provided", "context must be provided", "a shipper must be
// provided", "a batches channel must be provided", in that order; applies the defaults.
[[nodiscard]] core::Result<std::unique_ptr<Forwarder>> NewForwarder(ForwarderConfig config);

}  // namespace ostrel::agent::event::buffer
