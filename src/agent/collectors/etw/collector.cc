#include "agent/collectors/etw/collector.h"

#include <map>
#include <mutex>
#include <thread>

#include "agent/collectors/etw/aggregation.h"
#include "agent/collectors/etw/format_event.h"
#include "agent/collectors/etw/providers/catalogue.h"
#include "agent/config/config.h"
#include "agent/utils/panic.h"
#include "core/log.h"
#include "core/losses.h"
#include "core/task.h"
#include "etw/errors.h"
#include "etw/session.h"
#include "platform/etw/platform_etw.h"

namespace ostrel::agent::collectors::etw {

namespace oe = ostrel::etw;

// The threads Start waits for. `finished` counts the sessions that have either failed to start or
// stopped processing; a fault that escapes one of the threads is kept and raised by Start once
// everything has ended, so the agent's panic handler sees it.
struct Collector::SessionTasks {
  core::WaitGroup finished;
  std::vector<std::jthread> threads;
  std::mutex mu;
  std::exception_ptr fault;

  core::FaultHandler onFault() {
    return [this](std::exception_ptr e) {
      std::lock_guard lock(mu);
      if (!fault) fault = e;
    };
  }
};

namespace {

// Marks a session finished if its task leaves (by a fault) before the session's processing loop
// has taken that duty over, so that Start never waits for a session that will not run.
class FinishUnlessHandedOver {
 public:
  explicit FinishUnlessHandedOver(core::WaitGroup& finished) : finished_(&finished) {}
  ~FinishUnlessHandedOver() {
    if (finished_) finished_->Done();
  }
  FinishUnlessHandedOver(const FinishUnlessHandedOver&) = delete;
  FinishUnlessHandedOver& operator=(const FinishUnlessHandedOver&) = delete;
  core::WaitGroup& HandOver() {
    core::WaitGroup& wg = *finished_;
    finished_ = nullptr;
    return wg;
  }

 private:
  core::WaitGroup* finished_;
};

}  // namespace

namespace {

core::Result<std::unique_ptr<oe::Session>> createSession(platform::etw::EtwApi& api, const std::string& name,
                                                         bool kernel, std::vector<oe::EnableFlag> flags) {
  std::vector<oe::SessionOption> options = {[&](oe::SessionOptions& o) {
    o.Name = name;
    o.Kernel = kernel;
    o.Flags = flags;
    if (kernel) o.LogFileModes = {oe::kSystemLoggerMode};
  }};
  auto session = oe::NewSession(api, options);
  if (session.ok() || !core::Is(session.error(), oe::NewExistsError(name))) return session;
  // Left behind by an agent that did not stop cleanly: the name is ours, so take it back.
  log::Warn().Str("session_name", name).Msg("The ETW trace already exists, trying to kill it");
  if (auto err = oe::KillSession(api, name)) {
    log::Error().Str("session_name", name).Err(err).Msg("Could not kill existing ETW trace");
  }
  return oe::NewSession(api, options);
}

// Runs `session` until the context ends: its processing loop on a thread of its own (which marks
// the session finished when the loop returns), the close on this one.
void startSession(const core::Context& ctx, std::unique_ptr<oe::Session> session, oe::EventCallback callback,
                  core::WaitGroup& finished, const core::FaultHandler& onFault) {
  std::jthread processing = core::Go(&finished, onFault, [&session, callback = std::move(callback)] {
    if (auto err = session->Process(callback)) log::Error().Err(err).Msg("Got error processing events");
  });
  ctx.Wait();
  if (auto err = session->Close()) log::Error().Err(err).Msg("Got error stopping the session");
  processing.join();
  log::Info().Msg("Closed ETW Session");
}

}  // namespace

core::Result<std::unique_ptr<Collector>> NewCollector(Config config) {
  if (!config.Events) return core::Error::New("events channel is required");
  if (!config.Context.Valid()) return core::Error::New("context is required");
  std::shared_ptr<platform::etw::EtwApi> api = config.Api;
  if (!api) {
    auto opened = platform::etw::OpenPlatformEtw(config::DataDirectory());
    if (!opened.ok()) return opened.error();
    api = std::move(*opened);
  }
  return std::unique_ptr<Collector>(new Collector(std::move(config), std::move(api)));
}

Collector::Collector(Config config, std::shared_ptr<platform::etw::EtwApi> api)
    : config_(std::move(config)), api_(std::move(api)) {
  auto [ctx, cancel] = core::WithCancel(config_.Context);
  aggregationContext_ = ctx;
  endAggregation_ = cancel;
  aggregator_ =
      aggregator::Aggregator::New(aggregationContext_, std::make_shared<const etwEventAggregation>(),
                                  config_.Events, kAggregationCacheMB, config_.Aggregation);
}

Collector::~Collector() { endAggregation_(); }

void Collector::Start() {
  SessionTasks tasks;
  auto monitorDone = std::make_shared<core::WaitGroup>();
  monitorDone->Add(1);
  tasks.threads.push_back(
      core::Go(nullptr, tasks.onFault(), [this, monitorDone] { aggregator_->Monitor(monitorDone); }));

  // The lists are built here, before any session runs, and only read afterwards.
  ProviderList user = config_.UserProviders ? config_.UserProviders() : providers::UserProvidersToMonitor();
  ProviderList kernel =
      config_.KernelProviders ? config_.KernelProviders() : providers::KernelProvidersToMonitor();
  std::shared_ptr<const Provider> security =
      config_.SecurityProvider ? config_.SecurityProvider() : providers::GetSecurityAuditingProvider();

  tasks.finished.Add(3);
  tasks.threads.push_back(core::Go(nullptr, tasks.onFault(), [&, user = std::move(user)] {
    startGenericCollector(std::string(kUserSessionName), user, /*kernel=*/false, tasks);
  }));
  tasks.threads.push_back(core::Go(nullptr, tasks.onFault(), [&, security = std::move(security)] {
    startWindowsSecurityAuditingCollector(security, tasks);
  }));
  tasks.threads.push_back(core::Go(nullptr, tasks.onFault(), [&, kernel = std::move(kernel)] {
    startGenericCollector(std::string(kKernelSessionName), kernel, /*kernel=*/true, tasks);
  }));

  // The aggregator is flushed once nothing can reach it any more, so repeats counted while the
  // sessions were closing are summarised too.
  tasks.finished.Wait();
  endAggregation_();
  monitorDone->Wait();
  for (auto& t : tasks.threads) t.join();
  if (tasks.fault) std::rethrow_exception(tasks.fault);
}

void Collector::startGenericCollector(const std::string& name, const ProviderList& providers, bool kernel,
                                      SessionTasks& tasks) {
  FinishUnlessHandedOver finish(tasks.finished);
  std::vector<oe::EnableFlag> flags;
  if (kernel) {
    for (const auto& p : providers) {
      auto f = p->GetFlags();
      flags.insert(flags.end(), f.begin(), f.end());
    }
  }
  auto session = createSession(*api_, name, kernel, std::move(flags));
  if (!session.ok()) {
    log::Error().Err(session.error()).Msg("Could not create ETW trace");
    return;
  }
  std::map<oe::Guid, std::shared_ptr<const Provider>> byGuid;
  for (const auto& p : providers) {
    // A provider that cannot be enabled simply delivers nothing.
    (void)(*session)->AddProvider(p->GetGUID(), {p->GetOptions()});
    byGuid[p->GetGUID()] = p;
  }
  log::Info().Str("session_name", name).Msg("Created ETW Session");
  startSession(
      config_.Context, std::move(*session),
      [this, byGuid = std::move(byGuid)](const oe::Event& event) {
        auto it = byGuid.find(event.Header.ProviderID);
        if (it != byGuid.end()) processEvent(event, *it->second);
      },
      finish.HandOver(), tasks.onFault());
}

void Collector::startWindowsSecurityAuditingCollector(std::shared_ptr<const Provider> provider,
                                                      SessionTasks& tasks) {
  FinishUnlessHandedOver finish(tasks.finished);
  std::vector<oe::SessionOption> options = {oe::WithName(std::string(kSecuritySessionName)),
                                            oe::WithSessionIgnoreMapInfo(true)};
  auto session = oe::NewSessionNoCreate(*api_, options);
  if (!session.ok()) {
    log::Error().Err(session.error()).Msg("Could not create ETW trace");
    return;
  }
  log::Info().Msg("Getting Security Eventlog Session");
  startSession(
      config_.Context, std::move(*session),
      [this, provider = std::move(provider)](const oe::Event& event) { processEvent(event, *provider); },
      finish.HandOver(), tasks.onFault());
}

void Collector::processEvent(const oe::Event& event, const Provider& provider) {
  try {
    if (!provider.ValidateHeader(event.Header)) return;
    Properties properties;
    // An undecodable payload is dropped silently: there is nothing to report it with.
    if (event.EventProperties(properties)) return;
    if (!provider.ValidateProperties(event, properties)) return;
    event::Event record = formatEvent(provider, event, std::move(properties),
                                      config_.Tracker ? *config_.Tracker : GetProcessTracker());
    // A serialisation failure is already logged by the record; the event is lost either way.
    (void)aggregator_->Aggregate(std::move(record));
  } catch (...) {
    utils::LoggedRecovery("Recovered from panic while handling event");
    core::losses::EventsLost(1, "Lost an event to a recovered fault");
  }
}

}  // namespace ostrel::agent::collectors::etw
