#include "agent/program/program.h"

#include <cstdlib>
#include <filesystem>

#include "agent/arql/runner.h"
#include "agent/cnc/cnc.h"
#include "agent/collectors/monitoring/events_watcher.h"
#include "agent/collectors/monitoring/settings.h"
#include "agent/collectors/monitoring/stats_collector.h"
#include "agent/config/config.h"
#include "agent/event/pipeline/pipeline.h"
#include "agent/install/updater.h"
#include "agent/logging/ostrel_writer.h"
#include "agent/logging/service_logger.h"
#include "agent/logstail/settings.h"
#include "agent/logstail/watcher.h"
#include "agent/utils/panic.h"
#include "core/log.h"
#include "core/task.h"

namespace ostrel::agent::program {

Program::Program(Options options) : options_(std::move(options)) {
  if (options_.EventBufferSize == 0) options_.EventBufferSize = 100;
  if (!options_.StartEventsCollectors) options_.StartEventsCollectors = startEventsCollectors;
}

Program::~Program() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
  }
}

std::shared_ptr<RawEventChannel> Program::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

core::Error Program::Start() {
  log::Info()
      .Str("agent_version", config::AgentVersion())
      .Str("Hostname", *config::Hostname())
      .Msg("Starting Agent");
  {
    std::lock_guard lock(mu_);
    if (started_) return core::Error::New("agent already started");
    started_ = true;
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    context_ = ctx;
    cancel_ = cancel;
  }
  launched_.Add(1);
  spawn(nullptr, [this] { run(); });
  return core::Error();
}

void Program::run() {
  // Stop waits for this, so it never reads the members below while they are being set.
  class Launched {
   public:
    explicit Launched(core::WaitGroup& wg) : wg_(&wg) {}
    ~Launched() { Release(); }
    Launched(const Launched&) = delete;
    Launched& operator=(const Launched&) = delete;
    void Release() {
      if (wg_) wg_->Done();
      wg_ = nullptr;
    }

   private:
    core::WaitGroup* wg_;
  } launched(launched_);
  if (config::ShouldRunEventCollector()) {
    auto events = std::make_shared<RawEventChannel>(options_.EventBufferSize);
    auto writer = logging::RegisterOstrelWriter(events);
    {
      std::lock_guard lock(mu_);
      events_ = events;
      ostrelWriter_ = writer;
    }
    auto collectors = startCollectors(events);
    {
      std::lock_guard lock(mu_);
      collectorWg_ = collectors;
    }
    pipelineWg_.Add(2);
    spawn(&pipelineWg_, [this, events] { runEventsPipeline(events); });
    spawn(&pipelineWg_, [this] { runLogWatcher(); });
    // The refresher ends with the context; nothing waits for it.
    spawn(nullptr, [this] { config::HostIPsUpdater(context_, options_.HostIPsPeriod); });
  }
  if (config::ShouldRunCnC()) {
    auto queries = std::make_shared<cnc::QueryChannel>(0);
    auto results = std::make_shared<cnc::ResultChannel>(0);
    pipelineWg_.Add(2);
    spawn(&pipelineWg_, [this, queries, results] { runCnC(queries, results); });
    spawn(&pipelineWg_, [this, queries, results] { runQueryRunner(queries, results); });
  }
  pipelineWg_.Add(1);
  spawn(
      &pipelineWg_, [this] { runUpdateWatcher(); }, /*handleFaults=*/false);
  launched.Release();
  pipelineWg_.Wait();
}

std::shared_ptr<core::WaitGroup> Program::startCollectors(std::shared_ptr<RawEventChannel> events) {
  namespace monitoring = collectors::monitoring;
  auto wg = std::make_shared<core::WaitGroup>();

  auto eventsIn = std::make_shared<RawEventChannel>(0);
  bool closeFlag = false;
  auto watcher =
      monitoring::NewEventsWatcher({.InputEvents = eventsIn,
                                    .OutputEvents = events,
                                    .NoEventsThreshold = monitoring::NoEventsThresholdFromConfig()});
  if (!watcher.ok()) {
    log::Error().Err(watcher.error()).Msg("Could not initialize Event Watcher");
    eventsIn = events;
  } else {
    std::shared_ptr<monitoring::EventsWatcher> w = std::move(*watcher);
    StartTask(*wg, [w] { w->Start(); });
    closeFlag = true;
  }

  // A fault here leaves run, whose task edge hands it to the panic handler. A collector that never
  // started has ended: its queue is closed, which ends the watcher, and Stop waits for that (the
  // wait group must outlive the watcher's task in any case).
  try {
    options_.StartEventsCollectors(*this, eventsIn, wg, closeFlag);
  } catch (...) {
    if (closeFlag) eventsIn->Close();
    std::lock_guard lock(mu_);
    collectorWg_ = wg;
    throw;
  }

  auto stats = monitoring::NewStatsCollector(
      {.Events = events, .Context = context_, .StatsFrequency = monitoring::StatsFrequencyFromConfig()});
  if (!stats.ok()) {
    log::Error().Err(stats.error()).Msg("Could not initialize Stats Collector");
  } else {
    std::shared_ptr<monitoring::StatsCollector> c = std::move(*stats);
    StartTask(*wg, [c] { c->Start(); });
  }
  return wg;
}

void Program::runEventsPipeline(std::shared_ptr<RawEventChannel> events) {
  event::pipeline::Config cfg;
  cfg.Events = std::move(events);
  cfg.IntakeKey = config::GetString(config::kIntakeKey);
  cfg.FilePath = config::JoinPath(config::DataDirectory(), "events");
  cfg.IntakeBatchURL = config::GetIntakeBatchURL();
  cfg.MaxNumEvents = static_cast<int>(config::GetInt(config::kMaxNumEvents));
  cfg.FlushInterval = config::GetDuration(config::kFlushInterval);
  cfg.MaxDirSize = config::GetInt(config::kSpoolMaxDirSize);
  cfg.CleanerInterval = config::GetDuration(config::kSpoolCleanerInterval);
  if (auto err = event::pipeline::RunEventsPipeline(cfg)) {
    log::Panic().Err(err).Msg("Impossible to start the events pipeline");
  }
  log::Info().Msg("Event pipeline stopped");
}

void Program::runLogWatcher() {
  if (!config::IsSet(config::kLogFiles)) return;
  auto entries = logstail::FileEntriesFromConfig();
  if (!entries.ok()) {
    log::Error().Err(entries.error()).Msg("Impossible to read logs to watch from config");
    return;
  }
  auto watcher = logstail::NewWatcher(context_, std::move(*entries), logstail::PipelineConfigFromConfig());
  if (!watcher.ok()) return;
  (*watcher)->Run();
  log::Info().Msg("Logs watcher stopped");
}

void Program::runCnC(std::shared_ptr<cnc::QueryChannel> queries,
                     std::shared_ptr<cnc::ResultChannel> results) {
  log::Info().Msg("CnC is enabled");
  // The signing key and the agent ID live in the configuration directory, which a configuration
  // given only through the environment may not have created.
  std::error_code ec;
  const std::filesystem::path configDir = config::ConfigDirectory();
  if (std::filesystem::create_directories(configDir, ec)) {
    std::filesystem::permissions(configDir, std::filesystem::perms::owner_all, ec);
  }
  cnc::Config cfg;
  cfg.serverURL = config::GetServerURL();
  cfg.intakeKey = config::GetString(config::kIntakeKey);
  cfg.token = config::GetString(config::kToken);
  cfg.context = context_;
  cfg.queries = std::move(queries);
  cfg.results = std::move(results);
  cfg.serverPollingInterval = options_.ServerPollingInterval;
  cfg.onFault = [this](std::exception_ptr e) { onPanic(e); };
  if (auto err = cnc::RunCnC(cfg)) log::Panic().Err(err).Msg("Impossible to start the CnC management");
  log::Info().Msg("CnC stopped");
}

void Program::runQueryRunner(std::shared_ptr<cnc::QueryChannel> queries,
                             std::shared_ptr<cnc::ResultChannel> results) {
  arql::Config cfg;
  cfg.Context = context_;
  cfg.Queries = std::move(queries);
  cfg.Results = std::move(results);
  auto runner = arql::New(std::move(cfg));
  if (!runner.ok()) log::Panic().Err(runner.error()).Msg("Create the ARQL runner failed");
  (*runner)->WatchForQueries();
  log::Info().Msg("ARQL runner stopped");
}

void Program::runUpdateWatcher() {
  // A failed update check must not take the agent down: the fault ends only this task.
  try {
    log::Info().Msg("Starting update watcher");
    if (config::GetBool(config::kDisableAutoUpdate)) return;
    bool installed;
    if (options_.WatchForUpdate) {
      installed = options_.WatchForUpdate(context_);
    } else {
      auto updater = install::NewUpdater(context_, nullptr, service::SystemHost());
      installed = updater->WatchForUpdate(install::kUpdateCheckPeriod);
    }
    if (installed) {
      log::Info().Msg("Exiting service so it can be restarted by the system");
      RequestRestart();
      // Stop waits for this task, so it runs on its own.
      spawn(
          nullptr, [this] { (void)Stop(); }, /*handleFaults=*/false);
    }
    log::Info().Msg("Update Watcher stopped");
  } catch (...) {
    utils::LogPanicError(std::current_exception(), "Update watcher exited");
  }
}

void Program::StartTask(core::WaitGroup& wg, std::function<void()> body) {
  wg.Add(1);
  spawn(&wg, std::move(body));
}

void Program::spawn(core::WaitGroup* wg, std::function<void()> body, bool handleFaults) {
  core::FaultHandler handler;
  if (handleFaults) handler = [this](std::exception_ptr e) { onPanic(e); };
  auto t = core::Go(wg, std::move(handler), std::move(body));
  std::lock_guard lock(mu_);
  threads_.push_back(std::move(t));
}

void Program::onPanic(std::exception_ptr fault) {
  if (options_.OnPanic) {
    options_.OnPanic(*this, fault);
  } else {
    exitOnPanic(fault);
  }
}

void Program::exitOnPanic(std::exception_ptr fault) {
  if (!fault) return;
  utils::LogPanicError(fault, "The program encountered an error and must exits");
  (void)Stop();
  exit(1);
}

void Program::exit(int status) {
  if (options_.Exit) {
    options_.Exit(status);
    return;
  }
  std::_Exit(status);
}

core::Error Program::Stop() {
  std::lock_guard stopLock(stopMu_);
  log::Info().Msg("Stopping the agent");
  if (auto serviceLog = logging::ServiceLogger()) (void)serviceLog->Info("Stopping Agent");
  core::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  launched_.Wait();
  std::shared_ptr<core::WaitGroup> collectors;
  std::shared_ptr<logging::OstrelWriter> writer;
  std::shared_ptr<RawEventChannel> events;
  {
    std::lock_guard lock(mu_);
    collectors = collectorWg_;
    writer = ostrelWriter_;
    events = events_;
  }
  if (collectors) collectors->Wait();
  if (writer) writer->Stop();
  if (events) events->Close();
  pipelineWg_.Wait();
  if (needRestart_) exit(0);
  return core::Error();
}

}  // namespace ostrel::agent::program
