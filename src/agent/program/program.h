#pragma once
// The agent service object. Start launches the long-running tasks that the configured roles call
// for; Stop winds them down in an order that guarantees no collector sends on the raw-event queue
// after it is closed, and that the events pipeline drains (or spools) everything queued before it.
//
// Every task follows the fault rule: on leaving it counts down its wait group, then runs the panic
// handler, so a Stop called from that handler never waits for the failing task itself.
//
// Thread-safety: Start once; Stop may be called from any thread, also twice at once (update watcher
// and service manager): the second call waits for the first and returns its result.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/cnc/envelopes.h"
#include "agent/event/raw_event.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/wait_group.h"

namespace ostrel::agent::logging {
class OstrelWriter;
}

namespace ostrel::agent::program {

using RawEventChannel = core::Channel<event::RawEvent>;

class Program;

// Starts the event collectors writing to `queue`, each counted in `wg`. When `closeQueue` is true
// the collector task closes `queue` on leaving (it then feeds the inactivity watcher).
using CollectorsHook = std::function<void(Program& program, std::shared_ptr<RawEventChannel> queue,
                                          std::shared_ptr<core::WaitGroup> wg, bool closeQueue)>;

struct Options {
  size_t EventBufferSize = 100;  // capacity of the raw-event queue; 0 means 100
  // Runs on the way out of a task that failed; default: exitOnPanic.
  std::function<void(Program&, std::exception_ptr)> OnPanic{};
  // Default: startEventsCollectors (the ETW collector).
  CollectorsHook StartEventsCollectors{};
  core::Duration HostIPsPeriod = std::chrono::hours(1);
  // How often the command channel polls the management server; zero means 1 second.
  core::Duration ServerPollingInterval{};
  // How the process ends (status 1 after a fault, 0 after an update); replaceable for tests.
  std::function<void(int status)> Exit{};
  // The update watcher's watch: returns true once a new version is in place, false when the
  // context ended first. Default: the updater over the host's services, checking every hour.
  std::function<bool(const core::Context&)> WatchForUpdate{};
};

// The default collectors hook: builds the ETW collector on `queue` and the program's context and
// runs its Start as a counted task, which closes `queue` on leaving when `closeQueue` is set. A
// collector that cannot be built raises the panic-level "Could not initialize ETW Collector".
void startEventsCollectors(Program& program, std::shared_ptr<RawEventChannel> queue,
                           std::shared_ptr<core::WaitGroup> wg, bool closeQueue);

class Program {
 public:
  explicit Program(Options options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Launches `run` on its own task and returns at once.
  [[nodiscard]] core::Error Start();
  // Writes "Stopping Agent" to the service host's logger (logging::ServiceLogger) when there is
  // one, cancels, waits for the collectors, stops the log-to-event writer, closes the raw-event
  // queue, then waits for the pipeline and every other task.
  [[nodiscard]] core::Error Stop();

  const core::Context& Context() const { return context_; }
  // Set by the update watcher: Stop then ends the process with status 0.
  void RequestRestart() { needRestart_ = true; }
  bool NeedRestart() const { return needRestart_; }
  // The raw-event queue of the event-collector role (null for the other roles). For collectors.
  std::shared_ptr<RawEventChannel> Events() const;
  // Starts `body` as a counted task following the fault rule (used by the collector hook).
  void StartTask(core::WaitGroup& wg, std::function<void()> body);

  // The default panic handler: logs "The program encountered an error and must exits", stops the
  // agent and ends the process with status 1.
  void exitOnPanic(std::exception_ptr fault);

 private:
  void run();
  std::shared_ptr<core::WaitGroup> startCollectors(std::shared_ptr<RawEventChannel> events);
  void runEventsPipeline(std::shared_ptr<RawEventChannel> events);
  void runLogWatcher();
  void runCnC(std::shared_ptr<cnc::QueryChannel> queries, std::shared_ptr<cnc::ResultChannel> results);
  void runQueryRunner(std::shared_ptr<cnc::QueryChannel> queries,
                      std::shared_ptr<cnc::ResultChannel> results);
  void runUpdateWatcher();
  void onPanic(std::exception_ptr fault);
  void spawn(core::WaitGroup* wg, std::function<void()> body, bool handleFaults = true);
  void exit(int status);

  Options options_;
  core::Context context_;
  core::CancelFunc cancel_;
  std::shared_ptr<core::WaitGroup> collectorWg_;
  core::WaitGroup pipelineWg_;
  core::WaitGroup launched_;  // counts run until it has launched every task
  std::shared_ptr<RawEventChannel> events_;
  std::shared_ptr<logging::OstrelWriter> ostrelWriter_;
  std::atomic<bool> needRestart_{false};

  mutable std::mutex mu_;  // guards the members above once tasks run, and threads_
  std::vector<std::jthread> threads_;
  std::mutex stopMu_;  // serialises Stop
  bool started_ = false;
};

}  // namespace ostrel::agent::program
