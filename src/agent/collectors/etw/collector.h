#pragma once
// Collector: the agent's producer of Windows events.
//
// Start opens three ETW consumers: the kernel session "Generic.Kernel.Tracing.Session" and the
// user session "Generic.User.Tracing.Session", which the agent creates (killing a leftover of the
// same name first), and the event log's "Eventlog-Security" session, which it only reads. Every
// event is routed to the provider record that subscribed to it, filtered by header (before any
// payload decoding) and by properties, formatted into an event record and handed to the
// aggregator, which delivers it on the events channel or folds it into a repeat count.
//
// A fault while handling one event is logged ("Recovered from panic while handling event") and
// costs that event only. A session that cannot be created or read delivers nothing; the others
// run on.
//
// Lifecycle: NewCollector, then Start once on a task of its own; Start returns after the context
// is cancelled, every session is closed and the aggregator has summarised what it held. The
// aggregator is flushed only once every session has stopped delivering, so no repeat counted
// during the shutdown is lost.
//
// Thread-safety: Start runs on one task; it starts one thread per session and one per session's
// processing loop, plus the aggregator's monitor. Events of one session are handled one at a time,
// in delivery order; sessions meet only in components safe for concurrent use.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/collectors/aggregator/aggregator.h"
#include "agent/collectors/etw/provider.h"
#include "agent/collectors/process_tracker.h"
#include "core/context.h"
#include "core/result.h"
#include "etw/event.h"
#include "platform/etw/etw_api.h"

namespace ostrel::agent::collectors::etw {

inline constexpr std::string_view kKernelSessionName = "Generic.Kernel.Tracing.Session";
inline constexpr std::string_view kUserSessionName = "Generic.User.Tracing.Session";
inline constexpr std::string_view kSecuritySessionName = "Eventlog-Security";
// Megabytes the aggregator's repeat cache may hold.
inline constexpr int64_t kAggregationCacheMB = 100;

using ProviderList = std::vector<std::shared_ptr<const Provider>>;

struct Config {
  // Where finished records go (required).
  std::shared_ptr<aggregator::RawEventChannel> Events;
  // Cancelling it stops the collector (required).
  core::Context Context;
  // The host's ETW facility; null: the platform's own (OpenPlatformEtw with the agent's data
  // directory). Must outlive the collector.
  std::shared_ptr<platform::etw::EtwApi> Api;
  // The catalogue, replaceable for tests; empty: UserProvidersToMonitor, KernelProvidersToMonitor
  // and the security-auditing record.
  std::function<ProviderList()> UserProviders;
  std::function<ProviderList()> KernelProviders;
  std::function<std::shared_ptr<const Provider>()> SecurityProvider;
  // Clocks and periods of the aggregator.
  aggregator::Options Aggregation;
  // Where processes are looked up while formatting; null: the process-wide tracker. Must outlive
  // the collector.
  ProcessTracker* Tracker = nullptr;
};

class Collector {
 public:
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Runs the sessions until the context is cancelled; see the header comment.
  void Start();

  // Header filter, decoding, property filter, formatting and aggregation of one event with
  // `provider`, on the calling (processing) thread. Never throws.
  void processEvent(const ostrel::etw::Event& event, const Provider& provider);

 private:
  friend core::Result<std::unique_ptr<Collector>> NewCollector(Config config);
  Collector(Config config, std::shared_ptr<platform::etw::EtwApi> api);

  struct SessionTasks;
  void startGenericCollector(const std::string& name, const ProviderList& providers, bool kernel,
                             SessionTasks& tasks);
  void startWindowsSecurityAuditingCollector(std::shared_ptr<const Provider> provider, SessionTasks& tasks);

  Config config_;
  std::shared_ptr<platform::etw::EtwApi> api_;
  // Cancelled by Start once every session has stopped delivering; ends the aggregator.
  core::Context aggregationContext_;
  core::CancelFunc endAggregation_;
  std::unique_ptr<aggregator::Aggregator> aggregator_;
};

// Errors: "events channel is required", "context is required"; the platform's ETW facility failing
// to open (recorded events that do not load).
[[nodiscard]] core::Result<std::unique_ptr<Collector>> NewCollector(Config config);

}  // namespace ostrel::agent::collectors::etw
