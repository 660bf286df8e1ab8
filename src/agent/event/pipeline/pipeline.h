#pragma once
// An events pipeline: the batch buffer, the router, the forwarder and the cleaner, joined by two
// unbuffered batch queues, delivering the raw events of one input queue to one intake under one
// intake key, spooling to disk what cannot be sent at once.
//
// RunEventsPipeline builds the stages and runs them until the owner closes Events and everything
// has drained: the buffer flushes ("ManualFlush"), the cleaner stops, the router passes or spools
// that batch and ends; a send still retrying gets ShutdownGrace, then is cancelled and its batch
// spooled. Spool files outlive the run and are sent by the next pipeline of the same key.
//
// Thread-safety: RunEventsPipeline blocks its caller and runs the stages on their own threads;
// several pipelines may run at once (they share the process-wide spool-file locks).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/event/buffer/batch.h"
#include "agent/event/shipper/sender.h"
#include "core/error.h"
#include "core/result.h"

namespace ostrel::agent::event::pipeline {

inline constexpr core::Duration kDefaultShutdownGrace = std::chrono::seconds(5);

// Builds the sender of a pipeline from its delivery context; the default makes the intake shipper.
using SenderFactory = std::function<core::Result<std::shared_ptr<shipper::Sender>>(
    const core::Context& deliveryContext, const std::string& intakeKey, const std::string& intakeBatchURL)>;

struct Config {
  std::shared_ptr<buffer::EventChannel> Events{};  // input; the owner closes it to stop the pipeline
  // Input instead of Events for producers that hand over runs of events at once (log-file tails);
  // the owner closes it to stop the pipeline.
  std::shared_ptr<buffer::EventRunChannel> EventRuns{};
  std::string IntakeKey{};         // also names the spool directory
  std::string FilePath{};          // parent directory of the spool directories
  std::string IntakeBatchURL{};    // empty: the shipper's default
  int MaxNumEvents = 0;            // 0: 250
  core::Duration FlushInterval{};  // 0: 5 seconds
  // Carried with the settings; the pipeline runs one forwarder consumer whatever it holds.
  int NumConsummers = 0;

  // Delivery timings and limits; zero takes the default (5 s grace, back-off from 500 ms to 60 s,
  // an idle forwarder looking for spool files every 5 s, cleaner every 10 minutes with a quota of
  // 100 MB).
  core::Duration ShutdownGrace{};
  core::Duration BackoffInitialInterval{};
  core::Duration BackoffMaxInterval{};
  core::Duration FilePollInterval{};
  core::Duration CleanerInterval{};
  int64_t MaxDirSize = 0;
  // For inputs that keep their events themselves until they are settled (the lines of log files
  // stay in their files): the router waits for the forwarder while it is not retrying, instead of
  // writing every batch it finds the forwarder busy with to a spool file; during an outage batches
  // are spooled as usual. Off: the router never waits (producers that cannot wait, like ETW).
  bool WaitWhileForwarderHealthy = false;
  // Empty: the intake shipper of agent/event/shipper.
  SenderFactory NewSender{};
  // Optional: called with the count of input events (in the order the buffer took them; a run
  // counts as its events one by one) that are delivered, durably spooled or finally refused, each
  // with every event before it, so that a crash can no longer lose them. It never decreases and is
  // called from the pipeline's threads, one call at a time; it must return quickly.
  std::function<void(uint64_t settledEvents)> OnSettled{};
};

// The spool directory name of an intake key: the UUID version 5 of the key's bytes in the
// namespace 542d6c2c-99c9-4809-bdd3-e4886894e07a, in the 36-character lower-case form.
std::string SpoolDirectoryName(std::string_view intakeKey);

// Returns the first construction error without starting anything; otherwise runs until drained
// and returns no error. A fault in a stage is rethrown once every stage has ended.
[[nodiscard]] core::Error RunEventsPipeline(const Config& config);

}  // namespace ostrel::agent::event::pipeline
