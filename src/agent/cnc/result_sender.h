#pragma once
// ResultSender: takes the query runner's results from the Results channel, one at a time, seals
// each under its query's transaction (encrypted with the transaction's keys once the server's
// reply has been unsealed), compresses it and posts it to "/v1/xdr-agent/agents/results".
//
// Delivery: status 500 and above is retried with exponential back-off (initial interval 500 ms,
// x1.5 per wait up to 10 s, each wait spread by +-50 %, no attempt once 10 minutes would be
// passed); 449 re-enrols through the attached reader and retries; any other outcome ends the
// delivery (the medium has logged it). The same sealed bytes are sent on every attempt. After a
// final status (FINISHED, CANCELED, ERROR) the transaction is removed, delivered or not.
//
// Thread-safety: ListenForResults belongs to one task; PushResult may be called from any thread.
// Ownership: shares the medium, the CryptoManager and the reader with the rest of the channel.

#include <memory>
#include <string>

#include "core/backoff.h"
#include "agent/cnc/crypto.h"
#include "agent/cnc/envelopes.h"
#include "agent/cnc/incoming.h"
#include "agent/cnc/medium.h"
#include "core/context.h"

namespace ostrel::agent::cnc {

struct ResultSenderConfig {
  std::shared_ptr<Medium> medium;  // required
  // From the query runner; a new unbuffered channel when absent.
  std::shared_ptr<ResultChannel> results;
  // Zero fields take the defaults below.
  core::Duration backoffInitialInterval{};
  core::Duration backoffMaxElapsedTime{};
  core::Duration backoffMaxInterval{};
  core::Context context;  // required; requests and back-off waits end with it
  // Draws the back-off jitter in [0, 1); the process's generator when empty (tests fix it).
  std::function<double()> backoffRandom;
};

class ResultSender {
 public:
  static constexpr core::Duration kDefaultBackoffInitialInterval = std::chrono::milliseconds(500);
  static constexpr core::Duration kDefaultBackoffMaxElapsedTime = std::chrono::minutes(10);
  static constexpr core::Duration kDefaultBackoffMaxInterval = std::chrono::seconds(10);

  ResultSender(const ResultSender&) = delete;
  ResultSender& operator=(const ResultSender&) = delete;

  // Pushes every result until the Results channel is closed (by the runner). Failures are logged
  // and the loop goes on.
  void ListenForResults();

  // Builds, seals and delivers one result; removes its transaction after a final status. Returns
  // the delivery's error (also logged).
  [[nodiscard]] core::Error PushResult(const QueryResult& envelope);

  const std::shared_ptr<ResultChannel>& Results() const { return config_.results; }

 private:
  friend core::Result<std::shared_ptr<ResultSender>> NewResultSender(ResultSenderConfig config,
                                                                     std::shared_ptr<CryptoManager> crypto,
                                                                     std::shared_ptr<IncomingReader> reader);
  ResultSender(ResultSenderConfig config, std::shared_ptr<CryptoManager> crypto,
               std::shared_ptr<IncomingReader> reader)
      : config_(std::move(config)), crypto_(std::move(crypto)), reader_(std::move(reader)) {}

  [[nodiscard]] core::Result<::cnc::v1::Payload> buildPayload(const ::cnc::v1::QueryResult& result) const;
  [[nodiscard]] core::Error sendPayload(const ::cnc::v1::Payload& payload, const std::string& transaction);

  const ResultSenderConfig config_;
  const std::shared_ptr<CryptoManager> crypto_;
  const std::shared_ptr<IncomingReader> reader_;  // may be null: 449 then ends the delivery
};

// Fills the defaults. Fails with "medium must be provided" or "context must be provided" (and
// "crypto manager must be provided"). `reader` may be null.
[[nodiscard]] core::Result<std::shared_ptr<ResultSender>> NewResultSender(
    ResultSenderConfig config, std::shared_ptr<CryptoManager> crypto, std::shared_ptr<IncomingReader> reader);

}  // namespace ostrel::agent::cnc
