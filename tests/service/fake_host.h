#pragma once
// A service host over the scripted service manager with a clock that moves only when the host
// sleeps, so that deadlines of seconds pass in no time.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/fake/service_manager_fake.h"
#include "service/service.h"

namespace ostrel::testing {

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  std::vector<core::Duration> sleeps;
};

inline service::Host FakeHost(std::shared_ptr<platform::fake::FakeServiceManager> manager,
                              std::shared_ptr<FakeClock> clock, bool interactive = true) {
  service::Host h;
  h.manager = std::move(manager);
  h.interactive = interactive;
  h.executablePath = []() -> core::Result<std::string> { return std::string("/opt/self/ostrel-agent"); };
  h.now = [clock] { return clock->now; };
  h.sleep = [clock](core::Duration d) {
    clock->sleeps.push_back(d);
    clock->now += d;
  };
  h.waitForInterrupt = [] { return std::string("SIGINT"); };
  h.console = [](std::string_view) {};
  return h;
}

}  // namespace ostrel::testing
