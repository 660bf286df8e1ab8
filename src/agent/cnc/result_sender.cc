#include "agent/cnc/result_sender.h"

#include "core/log.h"

namespace ostrel::agent::cnc {

namespace v1 = ::cnc::v1;

namespace {

bool isFinal(v1::QueryResult::QueryStatus status) {
  return status == v1::QueryResult::QUERY_STATUS_FINISHED ||
         status == v1::QueryResult::QUERY_STATUS_CANCELED || status == v1::QueryResult::QUERY_STATUS_ERROR;
}

int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

core::Result<std::shared_ptr<ResultSender>> NewResultSender(ResultSenderConfig config,
                                                            std::shared_ptr<CryptoManager> crypto,
                                                            std::shared_ptr<IncomingReader> reader) {
  if (!config.medium) return core::Error::New("medium must be provided");
  if (!config.context.Valid()) return core::Error::New("context must be provided");
  if (!crypto) return core::Error::New("crypto manager must be provided");
  if (!config.results) config.results = std::make_shared<ResultChannel>(0);
  if (config.backoffInitialInterval <= core::Duration::zero()) {
    config.backoffInitialInterval = ResultSender::kDefaultBackoffInitialInterval;
  }
  if (config.backoffMaxElapsedTime <= core::Duration::zero()) {
    config.backoffMaxElapsedTime = ResultSender::kDefaultBackoffMaxElapsedTime;
  }
  if (config.backoffMaxInterval <= core::Duration::zero()) {
    config.backoffMaxInterval = ResultSender::kDefaultBackoffMaxInterval;
  }
  return std::shared_ptr<ResultSender>(
      new ResultSender(std::move(config), std::move(crypto), std::move(reader)));
}

void ResultSender::ListenForResults() {
  // Drains until the runner closes the channel, also after the context has ended: the runner's last
  // results must find a receiver, or the runner would wait forever.
  for (;;) {
    auto received = config_.results->Recv();
    if (!received.ok()) return;
    if (core::Error err = PushResult(*received.value)) {
      log::Error().Err(err).Msg("Error pushing result");
    }
  }
}

core::Error ResultSender::PushResult(const QueryResult& envelope) {
  auto payload = buildPayload(envelope.result);
  if (!payload) {
    log::Error().Err(payload.error()).Msg("Impossible to build the payload to send to the server");
    return payload.error();
  }
  core::Error err = sendPayload(*payload, envelope.transaction);
  if (isFinal(envelope.result.status())) crypto_->RemoveTransaction(envelope.transaction);
  if (err) {
    log::Error().Err(err).Msg("Impossible to send the result to the server");
    return err;
  }
  return core::Error();
}

core::Result<v1::Payload> ResultSender::buildPayload(const v1::QueryResult& result) const {
  std::string inner;
  if (!result.SerializeToString(&inner)) return core::Error::New("failed to serialise the query result");
  auto compressed = CompressPayload(inner);
  if (!compressed) return compressed.error();
  v1::Payload payload;
  payload.set_timestamp(unixNanos());
  payload.set_message_type(v1::Payload::MESSAGE_TYPE_QUERY_RESULT);
  payload.set_compressed_message(std::move(*compressed));
  return payload;
}

core::Error ResultSender::sendPayload(const v1::Payload& payload, const std::string& transaction) {
  std::string plain;
  if (!payload.SerializeToString(&plain)) return core::Error::New("failed to serialise the payload");
  auto sealed = crypto_->Seal(plain, transaction);
  if (!sealed) return sealed.error();
  std::string body;
  if (!sealed->message.SerializeToString(&body))
    return core::Error::New("failed to serialise the sealed message");

  log::Debug().Msg("Sending message to /v1/xdr-agent/agents/results");
  core::BackoffSettings settings;
  settings.InitialInterval = config_.backoffInitialInterval;
  settings.MaxInterval = config_.backoffMaxInterval;
  settings.MaxElapsedTime = config_.backoffMaxElapsedTime;
  settings.Random = config_.backoffRandom;
  core::ExponentialBackoff backoff(std::move(settings));
  for (;;) {
    auto response = config_.medium->SendBytes(kResultsPath, "POST", body);
    if (response) return core::Error();
    const core::Error& err = response.error();
    if (core::Is(err, ErrEnrollRequested())) {
      // Without a reader, or when enrolment fails, the server cannot take the result: give up.
      if (!reader_ || reader_->Enroll()) return core::Error();
    } else if (!core::Is(err, ErrServerError())) {
      return core::Error();  // the medium has logged why; sending again would not help
    }
    const auto wait = backoff.Next();
    if (!wait) return err;
    if (config_.context.WaitFor(*wait)) return config_.context.Err();
  }
}

}  // namespace ostrel::agent::cnc
