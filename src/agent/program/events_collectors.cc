#include "agent/collectors/etw/collector.h"
#include "agent/program/program.h"
#include "core/log.h"

namespace ostrel::agent::program {

void startEventsCollectors(Program& program, std::shared_ptr<RawEventChannel> queue,
                           std::shared_ptr<core::WaitGroup> wg, bool closeQueue) {
  collectors::etw::Config config;
  config.Events = queue;
  config.Context = program.Context();
  auto built = collectors::etw::NewCollector(std::move(config));
  if (!built.ok()) log::Panic().Err(built.error()).Msg("Could not initialize ETW Collector");
  std::shared_ptr<collectors::etw::Collector> collector = std::move(*built);
  program.StartTask(*wg, [collector, queue, closeQueue] {
    // Closing ends the inactivity watcher; it must happen however Start leaves.
    struct CloseOnLeaving {
      RawEventChannel* queue;
      ~CloseOnLeaving() {
        if (queue) queue->Close();
      }
    } closer{closeQueue ? queue.get() : nullptr};
    collector->Start();
  });
}

}  // namespace ostrel::agent::program
