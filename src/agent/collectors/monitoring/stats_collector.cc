#include "agent/collectors/monitoring/stats_collector.h"

#include <chrono>

#include "agent/event/event_pool.h"
#include "core/log.h"
#include "core/losses.h"
#include "core/ticker.h"
#include "core/timefmt.h"
#include "platform/os/agent_memory.h"

namespace ostrel::agent::collectors::monitoring {

core::Result<std::unique_ptr<StatsCollector>> NewStatsCollector(StatsConfig config) {
  if (!config.Events) return core::Error::New("events channel is required");
  if (!config.Context.Valid()) return core::Error::New("context is required");
  if (!config.Processes) config.Processes = platform::NewProcessInfo();
  if (!config.ReadOSIdentity) config.ReadOSIdentity = platform::ReadOSIdentity;
  if (!config.Architecture) config.Architecture = platform::Architecture;
  if (!config.HeapBytes) config.HeapBytes = platform::HeapBytesInUse;
  if (!config.StackBytes) config.StackBytes = platform::StackBytesInUse;
  if (!config.Now) config.Now = [] { return core::Clock::now(); };
  // A negative period would make the ticker fail at start; it is as unusable as none.
  if (config.StatsFrequency <= core::Duration::zero()) config.StatsFrequency = kDefaultStatsFrequency;

  auto self = config.Processes->Open(config.Context, config.Processes->SelfPid());
  if (!self.ok()) return core::Error::Wrap("could not init stats proc", self.error());
  return std::make_unique<StatsCollector>(std::move(config), std::move(*self));
}

void StatsCollector::Start() {
  log::Info().Msg("Starting Stats Collector");
  const core::Context& ctx = config_.Context;
  if (auto first = self_->CPUPercent(ctx); !first.ok()) {
    log::Error().Err(first.error()).Msg("An error occurred during the init of the CPU tracking");
  }
  // The host figure is also relative to the previous call; without this one the first event would
  // report the average since boot.
  (void)config_.Processes->HostCPUPercent(ctx);

  const platform::OSIdentity os = config_.ReadOSIdentity();
  const core::TimePoint startedAt = config_.Now();
  core::Ticker ticker(config_.StatsFrequency);
  while (ticker.Wait(ctx)) {
    auto raw = BuildStatsEvent(os, startedAt);
    if (!raw.ok()) continue;  // logged by ToRawEvent; the event is lost
    config_.Events->Send(ctx, std::move(*raw));
  }
  log::Info().Msg("Stopped Stats Collector");
}

core::Result<event::RawEvent> StatsCollector::BuildStatsEvent(const platform::OSIdentity& os,
                                                              core::TimePoint startedAt) {
  const core::Context& ctx = config_.Context;
  event::Event ev = event::Pool().Take();
  ev->Timestamp.clear();
  core::AppendEventTime(ev->Timestamp, std::chrono::system_clock::now());
  ev->Event->Kind.assign("metric");
  ev->Event->Category = {"host"};
  ev->Event->Type = {"info"};
  ev->Event->Action.assign("stats");

  auto& agent = *ev->Ostrel->Agent;
  auto& host = *ev->Ostrel->Host;
  agent.Uptime = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(config_.Now() - startedAt).count());

  using core::losses::Loss;
  agent.BatchesDropped = core::losses::Count(Loss::kBatchesDropped);
  agent.SpoolFilesDeleted = core::losses::Count(Loss::kSpoolFilesDeleted);
  agent.SpoolEventsDeleted = core::losses::Count(Loss::kSpoolEventsDeleted);
  agent.EventsLost = core::losses::Count(Loss::kEventsLost);
  agent.LogLinesCut = core::losses::Count(Loss::kLogLinesCut);
  agent.LogBytesSkipped = core::losses::Count(Loss::kLogBytesSkipped);

  auto& osFields = *ev->Host->Os;
  osFields.Family = os.family;
  osFields.Platform = os.platform;
  osFields.Type = os.type;
  osFields.Name = os.name;
  osFields.Full = os.full;
  osFields.Version = os.version;
  osFields.Kernel = os.kernel;
  ev->Host->Architecture = config_.Architecture();

  if (auto cpu = self_->CPUPercent(ctx); cpu.ok()) {
    agent.CPUUsage = static_cast<float>(*cpu);
  } else {
    log::Warn().Err(cpu.error()).Msg("Could not get CPU usage");
  }
  if (auto rss = self_->ResidentMemory(ctx); rss.ok()) {
    agent.MemoryUsage = static_cast<float>(*rss);
  } else {
    log::Warn().Err(rss.error()).Msg("Could not get Memory usage");
  }
  if (auto heap = config_.HeapBytes(); heap.ok()) {
    agent.HeapSize = *heap;
  } else {
    log::Warn().Err(heap.error()).Msg("Could not collect agent heap size");
  }
  if (auto stack = config_.StackBytes(); stack.ok()) {
    agent.StackSize = *stack;
  } else {
    log::Warn().Err(stack.error()).Msg("Could not collect agent stack size");
  }
  if (auto cpu = config_.Processes->HostCPUPercent(ctx); cpu.ok()) {
    host.CPUUsage = static_cast<float>(*cpu);
  } else {
    log::Warn().Err(cpu.error()).Msg("Could not collect host CPU usage");
  }
  if (auto memory = config_.Processes->HostMemoryInfo(ctx); memory.ok()) {
    host.MemoryTotal = memory->total;
    host.MemoryAvailable = memory->available;
    host.MemoryUsage = static_cast<float>(memory->usedPercent);
  } else {
    log::Warn().Err(memory.error()).Msg("Could not collect host memory usage");
  }
  if (auto uptime = config_.Processes->HostUptime(ctx); uptime.ok()) {
    ev->Host->Uptime = *uptime;
  } else {
    log::Warn().Err(uptime.error()).Msg("Could not collect host uptime");
  }
  return ev.ToRawEvent();
}

}  // namespace ostrel::agent::collectors::monitoring
