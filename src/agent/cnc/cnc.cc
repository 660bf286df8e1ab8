#include "agent/cnc/cnc.h"

#include <thread>
#include <vector>

#include "agent/cnc/crypto_setup.h"
#include "agent/cnc/incoming.h"
#include "agent/cnc/medium_http.h"
#include "agent/cnc/result_sender.h"
#include "agent/config/config.h"
#include "agent/utils/panic.h"
#include "core/log.h"
#include "core/ticker.h"
#include "core/wait_group.h"

namespace ostrel::agent::cnc {

namespace {

struct Channel {
  std::shared_ptr<HTTPMedium> medium;
  std::shared_ptr<CryptoManager> crypto;
};

size_t maxMessageSize(const Config& config) {
  if (config.maxMessageSize > 0) return config.maxMessageSize;
  const int64_t configured = config::GetInt(config::kMaxCommandMessageSize);
  return configured > 0 ? static_cast<size_t>(configured) : kDefaultMaxMessageSize;
}

core::Result<Channel> createChannel(const Config& config) {
  auto medium = NewHTTPMedium(HTTPMediumConfig{config.intakeKey, config.token, config.serverURL,
                                               config.context, config.httpClient, maxMessageSize(config)});
  if (!medium) return medium.error();
  AgentIdentitySettings identity;
  identity.configDirectory = config::ConfigDirectory();
  identity.replaceAgentID = [](const std::string& id) { config::SetAgentID(id); };
  auto crypto = createCryptoManager(identity, *medium);
  if (!crypto) return crypto.error();
  return Channel{std::move(*medium), std::move(*crypto)};
}

core::Result<std::shared_ptr<IncomingReader>> createReader(const Config& config, const Channel& channel) {
  IncomingReaderConfig readerConfig;
  readerConfig.medium = channel.medium;
  readerConfig.intakeKey = config.intakeKey;
  readerConfig.context = config.context;
  readerConfig.queries = config.queries;
  readerConfig.serverPollingInterval = config.serverPollingInterval;
  readerConfig.maxMessageSize = maxMessageSize(config);
  return NewIncomingReader(std::move(readerConfig), channel.crypto);
}

}  // namespace

void refreshServerCert(const core::Context& ctx, CryptoManager& crypto, core::Duration interval) {
  core::Ticker ticker(interval);
  while (ticker.Wait(ctx)) {
    log::Debug().Msg("Refreshing server certificate");
    if (core::Error err = crypto.LoadServerSigningKey()) {
      log::Error().Err(err).Msg("Error loading the server certificate");
    }
  }
}

core::Error RunCnC(const Config& config) {
  auto channel = createChannel(config);
  if (!channel) return channel.error();
  auto reader = createReader(config, *channel);
  if (!reader) return reader.error();

  ResultSenderConfig senderConfig;
  senderConfig.medium = channel->medium;
  senderConfig.results = config.results;
  senderConfig.backoffInitialInterval = config.backoffInitialInterval;
  senderConfig.backoffMaxElapsedTime = config.backoffMaxElapsedTime;
  senderConfig.backoffMaxInterval = config.backoffMaxInterval;
  senderConfig.context = config.context;
  auto sender = NewResultSender(std::move(senderConfig), channel->crypto, *reader);
  if (!sender) return sender.error();

  const core::Duration refresh = config.serverCertRefreshInterval > core::Duration::zero()
                                     ? config.serverCertRefreshInterval
                                     : kServerCertRefreshInterval;
  core::FaultHandler onFault = config.onFault;
  if (!onFault) {
    onFault = [](std::exception_ptr fault) {
      utils::LogPanicError(fault, "Recovered from panic while running the command channel");
    };
  }

  core::WaitGroup wg;
  std::vector<std::jthread> tasks;
  wg.Add(3);
  tasks.push_back(core::Go(&wg, onFault, [r = *reader] { r->Run(); }));
  tasks.push_back(core::Go(&wg, onFault, [s = *sender] { s->ListenForResults(); }));
  tasks.push_back(core::Go(&wg, onFault, [ctx = config.context, c = channel->crypto, refresh] {
    refreshServerCert(ctx, *c, refresh);
  }));
  wg.Wait();
  tasks.clear();
  log::Info().Msg("CnC stops");
  return core::Error();
}

core::Error EnrollAgent(const Config& config) {
  auto channel = createChannel(config);
  if (!channel) return channel.error();
  auto reader = createReader(config, *channel);
  if (!reader) return reader.error();
  return (*reader)->Enroll();
}

}  // namespace ostrel::agent::cnc
