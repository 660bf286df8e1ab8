#include "agent/cnc/incoming.h"

#include "agent/config/config.h"
#include "core/log.h"
#include "core/ticker.h"

namespace ostrel::agent::cnc {

namespace v1 = ::cnc::v1;

namespace {

// The agent's operating-system family as the server knows it: the agent is a Windows product.
constexpr std::string_view kOSFamily = "windows";

int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

core::Result<std::shared_ptr<IncomingReader>> NewIncomingReader(IncomingReaderConfig config,
                                                                std::shared_ptr<CryptoManager> crypto) {
  if (!config.medium) return core::Error::New("medium must be provided");
  if (!config.context.Valid()) return core::Error::New("context must be provided");
  if (!crypto) return core::Error::New("crypto manager must be provided");
  if (!config.queries) config.queries = std::make_shared<QueryChannel>(0);
  if (config.serverPollingInterval <= core::Duration::zero()) {
    config.serverPollingInterval = IncomingReader::kDefaultPollingInterval;
  }
  if (config.maxMessageSize == 0) {
    config.maxMessageSize = kDefaultMaxMessageSize;
  }
  return std::shared_ptr<IncomingReader>(new IncomingReader(std::move(config), std::move(crypto)));
}

v1::Payload IncomingReader::BuildEmptyPayload() const {
  v1::Payload payload;
  payload.set_timestamp(unixNanos());
  payload.set_intake_key(config_.intakeKey);
  payload.set_message_type(v1::Payload::MESSAGE_TYPE_EMPTY);
  v1::AgentInfo* info = payload.mutable_agent_info();
  const std::shared_ptr<const std::string> hostname = config::Hostname();
  std::string name = config::GetString(config::kAgentName);
  info->set_name(name.empty() && hostname ? *hostname : name);
  if (hostname) info->set_hostname(*hostname);
  info->set_version(std::string(config::AgentVersion()));
  info->set_os_family(std::string(kOSFamily));
  for (auto& role : config::GetStringSlice(config::kRoles)) info->add_roles(std::move(role));
  return payload;
}

core::Error IncomingReader::Enroll() {
  v1::Payload payload = BuildEmptyPayload();
  log::Debug().Msg("Trigger the enrollment procedure");
  return crypto_->Enroll(std::move(payload));
}

void IncomingReader::Run() {
  core::Ticker ticker(config_.serverPollingInterval);
  // Ticks that fall due while a poll runs are not replayed: Wait returns at once for the first
  // one, then keeps the ticker's phase.
  while (ticker.Wait(config_.context)) pollServer();
  log::Debug().Msg("Closing the incoming medium");
  config_.queries->Close();
}

void IncomingReader::pollServer() {
  std::string payload;
  if (!BuildEmptyPayload().SerializeToString(&payload)) {
    log::Error().Err(core::Error::New("failed to serialise the payload")).Msg("Fail to build status message");
    return;
  }
  const std::string transaction = GenerateTransactionID();
  auto unsealed = GetServerMessage(payload, transaction);
  if (!unsealed) {
    crypto_->RemoveTransaction(transaction);
    log::Error().Err(unsealed.error()).Msg("Fail to get server message");
    return;
  }
  handleMessage(*unsealed);
}

core::Result<Unsealed> IncomingReader::GetServerMessage(const std::string& payload,
                                                        const std::string& transaction) {
  for (;;) {
    auto sealed = crypto_->Seal(payload, transaction);
    if (!sealed) return sealed.error();
    std::string body;
    if (!sealed->message.SerializeToString(&body)) {
      return core::Error::New("failed to serialise the sealed message");
    }
    log::Debug().Msg("Sending message to /v1/xdr-agent/agents/jobs");
    auto response = config_.medium->SendBytes(kJobsPath, "POST", body);
    if (!response) {
      if (core::Is(response.error(), ErrEnrollRequested())) {
        if (core::Error err = Enroll()) return err;
        continue;  // the same poll again, under a new nonce
      }
      log::Warn().Err(response.error()).Msg("Failed to send message to server, unknown reason");
      return response.error();
    }
    v1::SealedMessage reply;
    if (!reply.ParseFromString(*response)) return core::Error::New("failed to parse the server response");
    auto unsealed = crypto_->Unseal(reply, sealed->nonce);
    if (!unsealed) {
      log::Warn().Err(unsealed.error()).Msg("Failed to unseal the server response");
      return unsealed.error();
    }
    return unsealed;
  }
}

void IncomingReader::handleMessage(const Unsealed& unsealed) {
  switch (unsealed.payload.message_type()) {
    case v1::Payload::MESSAGE_TYPE_EMPTY:
      log::Debug().Msg("Received an empty payload from server");
      crypto_->RemoveTransaction(unsealed.transaction);
      return;
    case v1::Payload::MESSAGE_TYPE_QUERY:
      if (core::Error err = propagateQuery(unsealed)) crypto_->RemoveTransaction(unsealed.transaction);
      return;
    default:
      log::Warn()
          .Int("message_type", static_cast<int64_t>(unsealed.payload.message_type()))
          .Msg("Unhandled message type received");
      crypto_->RemoveTransaction(unsealed.transaction);
      return;
  }
}

core::Result<Query> IncomingReader::DecodeQuery(const Unsealed& unsealed) const {
  auto inner = DecompressPayload(unsealed.payload.compressed_message(), config_.maxMessageSize);
  if (!inner) {
    log::Error().Err(inner.error()).Msg("Failed to decompress the payload");
    return inner.error();
  }
  Query envelope;
  if (!envelope.query.ParseFromString(*inner)) {
    core::Error err = core::Error::New("failed to parse the query");
    log::Error().Err(err).Msg("Failed to unmarshal the query");
    return err;
  }
  envelope.transaction = unsealed.transaction;
  return envelope;
}

core::Error IncomingReader::propagateQuery(const Unsealed& unsealed) {
  log::Info().Msg("Received a query from server");
  auto decoded = DecodeQuery(unsealed);
  if (!decoded) return decoded.error();
  Query envelope = std::move(*decoded);
  log::Debug().Str("id", envelope.query.id()).Str("query", envelope.query.query()).Msg("Propagating query");
  // Polling pauses until the runner takes the query; a stopping agent abandons the hand-over.
  switch (config_.queries->Send(config_.context, std::move(envelope))) {
    case core::SendStatus::kOk:
      return core::Error();
    case core::SendStatus::kCanceled:
      return config_.context.Err() ? config_.context.Err() : core::Canceled();
    case core::SendStatus::kClosed:
      break;
  }
  return core::Error::New("the query channel is closed");
}

}  // namespace ostrel::agent::cnc
