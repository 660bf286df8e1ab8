#pragma once
// IncomingReader: the poller of the command channel. Every polling interval it seals an empty
// payload describing the agent under a new transaction and posts it to "/v1/xdr-agent/agents/jobs";
// the server answers with nothing to do or with one query, which is handed to the query runner
// through the Queries channel. A 449 answer makes the reader enrol and send the same poll again,
// under the same transaction with a new nonce. No failure stops the poller: it is logged and the
// next tick polls again.
//
// Transactions: a poll's transaction is removed when the poll fails, when the answer is empty or of
// an unhandled type, and when its query cannot be handed over; a delivered query's transaction
// stays open, since its keys encrypt the query's results (the result sender removes it).
//
// Thread-safety: Run belongs to one task. Enroll, BuildEmptyPayload and GetServerMessage may be
// called from other threads at the same time (the result sender re-enrols through Enroll).
// Ownership: shares the medium and the CryptoManager with the rest of the channel.

#include <memory>
#include <string>

#include "agent/cnc/crypto.h"
#include "agent/cnc/envelopes.h"
#include "agent/cnc/medium.h"
#include "core/context.h"
#include "core/result.h"

namespace ostrel::agent::cnc {

struct IncomingReaderConfig {
  std::shared_ptr<Medium> medium;  // required
  std::string intakeKey;
  core::Context context;  // required
  // To the query runner; a new unbuffered channel when absent. Closed by Run when it ends.
  std::shared_ptr<QueryChannel> queries;
  // Zero means one second.
  core::Duration serverPollingInterval{};
  // The most bytes a query may decompress to; zero means kDefaultMaxMessageSize.
  size_t maxMessageSize = 0;
};

class IncomingReader {
 public:
  static constexpr core::Duration kDefaultPollingInterval = std::chrono::seconds(1);

  IncomingReader(const IncomingReader&) = delete;
  IncomingReader& operator=(const IncomingReader&) = delete;

  // Polls once per interval (the first one interval after start) until the context ends; polls
  // never overlap. Then closes Queries and returns.
  void Run();

  // Sends the enrolment (a certificate request for the agent's key) with an empty payload.
  [[nodiscard]] core::Error Enroll();

  // An empty payload with the current time, the intake key and the agent's description, read
  // from the configuration anew on every call.
  ::cnc::v1::Payload BuildEmptyPayload() const;

  // Seals `payload` under `transaction`, posts it to the jobs path and unseals the answer. On
  // 449, enrols and sends the same payload again under the same transaction (a new nonce each
  // time) for as long as the server asks and enrolment succeeds.
  [[nodiscard]] core::Result<Unsealed> GetServerMessage(const std::string& payload,
                                                        const std::string& transaction);

  // The query a server's answer of type MESSAGE_TYPE_QUERY carries, as it goes to the runner:
  // decompressed within maxMessageSize, parsed, and tagged with the answer's transaction. Fails with
  // the decompression error or "failed to parse the query".
  [[nodiscard]] core::Result<Query> DecodeQuery(const Unsealed& unsealed) const;

  const std::shared_ptr<QueryChannel>& Queries() const { return config_.queries; }

 private:
  friend core::Result<std::shared_ptr<IncomingReader>> NewIncomingReader(
      IncomingReaderConfig config, std::shared_ptr<CryptoManager> crypto);
  IncomingReader(IncomingReaderConfig config, std::shared_ptr<CryptoManager> crypto)
      : config_(std::move(config)), crypto_(std::move(crypto)) {}

  void pollServer();
  void handleMessage(const Unsealed& unsealed);
  [[nodiscard]] core::Error propagateQuery(const Unsealed& unsealed);

  const IncomingReaderConfig config_;
  const std::shared_ptr<CryptoManager> crypto_;
};

// Fills the defaults. Fails with "medium must be provided", "context must be provided" or
// "crypto manager must be provided".
[[nodiscard]] core::Result<std::shared_ptr<IncomingReader>> NewIncomingReader(
    IncomingReaderConfig config, std::shared_ptr<CryptoManager> crypto);

}  // namespace ostrel::agent::cnc
