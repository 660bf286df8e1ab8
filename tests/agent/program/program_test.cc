#include "agent/program/program.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "agent/config/config.h"
#include "agent/config/config_fixture.h"
#include "agent/logging/outputs.h"
#include "agent/logging/service_logger.h"
#include "core/log.h"
#include "core/task.h"
#include "service/fake_host.h"
#include "support/eventually.h"

namespace ostrel::agent::program {
namespace {

// An intake on 127.0.0.1 that keeps every request body.
class Intake {
 public:
  Intake() {
    server_.Post("/batch", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        bodies_.push_back(req.body);
      }
      cv_.notify_all();
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Intake() {
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/batch"; }
  // Waits until the bodies received so far, joined, satisfy `done`; false after a minute (a
  // failure guard, not a synchronisation delay).
  template <class Pred>
  bool WaitFor(Pred done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] {
      std::string all;
      for (const auto& b : bodies_) all += b;
      return done(all);
    });
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
};

class ProgramTest : public config::testing::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    // The update watcher always runs: its checks go where nothing listens.
    config::Set(config::kServerURL, "http://127.0.0.1:9");
  }
};

TEST_F(ProgramTest, PlaybookRunnerOnlyStartsNoEventQueue) {
  config::Set(config::kRoles, core::Value::List{"playbook-runner"});
  config::Set(config::kToken, "t");
  config::Set(config::kServerURL, "http://127.0.0.1:9");  // nothing listens: the poller retries
  std::atomic<int> faults{0};
  Options options;
  options.OnPanic = [&](Program&, std::exception_ptr) { ++faults; };
  options.Exit = [](int) {};
  Program program(options);
  ASSERT_FALSE(program.Start());
  ASSERT_FALSE(program.Stop());
  EXPECT_EQ(program.Events(), nullptr) << "no raw-event queue without the event-collector role";
  EXPECT_TRUE(program.Context().IsDone());
  EXPECT_EQ(faults.load(), 0);
  ASSERT_FALSE(program.Stop()) << "a second Stop is harmless";
}

TEST_F(ProgramTest, StopIsWrittenToTheServiceHostsLogger) {
  // The agent runs as a service: its service logger is the system log, here the double's.
  auto manager = std::make_shared<platform::fake::FakeServiceManager>();
  struct Unused : service::Interface {
    core::Error Start(service::Service&) override { return {}; }
    core::Error Stop(service::Service&) override { return {}; }
  } object;
  service::Config svcConfig;
  svcConfig.Name = "OSTRELEndpointAgent";
  auto svc = service::New(object, svcConfig,
                          ostrel::testing::FakeHost(manager, std::make_shared<ostrel::testing::FakeClock>(),
                                                    /*interactive=*/false));
  ASSERT_TRUE(svc.ok());
  ASSERT_NE(logging::ConfigureServiceLogger(**svc), nullptr);

  config::Set(config::kRoles, core::Value::List{"playbook-runner"});
  config::Set(config::kToken, "t");
  config::Set(config::kServerURL, "http://127.0.0.1:9");
  Options options;
  options.Exit = [](int) {};
  Program program(options);
  ASSERT_FALSE(program.Start());
  EXPECT_TRUE(manager->Events().empty());
  ASSERT_FALSE(program.Stop());
  logging::ResetServiceLoggerForTest();
  const auto events = manager->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, "OSTRELEndpointAgent");
  EXPECT_EQ(events[0].type, platform::SystemEventType::kInformation);
  EXPECT_EQ(events[0].text, "Stopping Agent");
}

TEST_F(ProgramTest, AgentLogLinesReachTheIntake) {
  Intake intake;
  config::Set(config::kRoles, core::Value::List{"event-collector"});
  config::Set(config::kIntakeKey, "key-1");
  config::Set(config::kIntakeBatchURL, intake.URL());
  config::Set(config::kMaxNumEvents, 1);
  Program program;
  ASSERT_FALSE(program.Start());
  // The collectors log their start once the log-to-event writer is installed; each of those lines
  // becomes an event and, one event per batch, reaches the intake.
  const bool arrived = intake.WaitFor([](const std::string& all) {
    return all.find("Starting Events watcher") != std::string::npos &&
           all.find("Starting Stats Collector") != std::string::npos;
  });
  ASSERT_FALSE(program.Stop());
  EXPECT_TRUE(arrived);
  for (const auto& body : intake.Bodies()) EXPECT_NE(body.find(R"("intake_key":"key-1")"), std::string::npos);
  ASSERT_NE(program.Events(), nullptr);
  EXPECT_TRUE(program.Events()->Closed());
}

TEST_F(ProgramTest, CollectorFaultRunsThePanicHandlerAfterCountingDown) {
  config::Set(config::kRoles, core::Value::List{"event-collector"});
  config::Set(config::kIntakeKey, "key-2");
  config::Set(config::kIntakeBatchURL, "http://127.0.0.1:9/batch");
  std::mutex mu;
  std::condition_variable cv;
  std::string fault;
  int exitStatus = -1;
  Options options;
  options.StartEventsCollectors = [](Program& p, std::shared_ptr<RawEventChannel> queue,
                                     std::shared_ptr<core::WaitGroup> wg, bool closeQueue) {
    p.StartTask(*wg, [queue, closeQueue] {
      if (closeQueue) queue->Close();
      throw std::runtime_error("Could not initialize ETW Collector");
    });
  };
  options.OnPanic = [&](Program& p, std::exception_ptr e) {
    // The default handler stops the agent; from a task's edge this must not wait for the task.
    (void)p.Stop();
    std::lock_guard lock(mu);
    fault = core::DescribeException(e);
    cv.notify_all();
  };
  options.Exit = [&](int status) { exitStatus = status; };
  Program program(options);
  ASSERT_FALSE(program.Start());
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !fault.empty(); });
  }
  EXPECT_EQ(fault, "Could not initialize ETW Collector");
  EXPECT_EQ(exitStatus, -1) << "only the default handler ends the process";
  ASSERT_FALSE(program.Stop());
}

// The update watcher: a watch that put a new version in place stops the agent from a task of its
// own, and Stop ends the process with status 0 once every task has ended; a disabled watcher never
// watches; a fault in the watch ends only the watcher.
TEST_F(ProgramTest, UpdateWatcher) {
  struct Case {
    std::string name;
    bool disabled;
    std::function<bool(const core::Context&)> watch;
    int wantExit;  // -1: the agent keeps running until stopped
    const char* wantLog;
    bool watchEndsFirst = true;
  } cases[] = {
      {"new version installed", false, [](const core::Context&) { return true; }, 0,
       "Exiting service so it can be restarted by the system"},
      {"watch ends with the context", false,
       [](const core::Context& ctx) {
         ctx.Wait();
         return false;
       },
       -1, "Update Watcher stopped", false},
      {"auto-update disabled", true,
       [](const core::Context&) -> bool { throw std::logic_error("not called"); }, -1,
       "Starting update watcher"},
      {"fault in the watch", false, [](const core::Context&) -> bool { throw std::runtime_error("boom"); },
       -1, "Update watcher exited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Set(config::kDisableAutoUpdate, c.disabled);
    log::CaptureForTest logs;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> exits;
    std::atomic<int> faults{0};
    Options options;
    options.WatchForUpdate = c.watch;
    options.OnPanic = [&](Program&, std::exception_ptr) { ++faults; };
    options.Exit = [&](int status) {
      std::lock_guard lock(mu);
      exits.push_back(status);
      cv.notify_all();
    };
    Program program(options);
    ASSERT_FALSE(program.Start());
    if (c.wantExit >= 0) {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return !exits.empty(); }));
      EXPECT_EQ(exits, std::vector<int>{c.wantExit});
      EXPECT_TRUE(program.Context().IsDone()) << "the exit comes from Stop, after the cancel";
      EXPECT_TRUE(program.NeedRestart());
    } else {
      // The watch that waits for the context ends only with Stop.
      if (c.watchEndsFirst) {
        EXPECT_TRUE(ostrel::testing::Eventually([&] { return !logs.WithMessage(c.wantLog).empty(); }));
      }
      ASSERT_FALSE(program.Stop());
      EXPECT_FALSE(program.NeedRestart());
      std::lock_guard lock(mu);
      EXPECT_TRUE(exits.empty());
    }
    EXPECT_FALSE(logs.WithMessage(c.wantLog).empty());
    EXPECT_EQ(faults.load(), 0) << "the watcher never runs the agent's panic handler";
  }
}

// The hook the service installs: recordings the ETW stand-in cannot load make NewCollector fail,
// and that must stop the agent through the panic handler, not leave it running without events.
TEST_F(ProgramTest, CollectorThatCannotBeBuiltRaisesAPanic) {
  config::Set(config::kRoles, core::Value::List{"event-collector"});
  config::Set(config::kIntakeKey, "key-3");
  config::Set(config::kIntakeBatchURL, "http://127.0.0.1:9/batch");
  write(std::filesystem::path(config::DataDirectory()) / "etw-replay" / "broken.jsonl", "not a record\n");
  std::mutex mu;
  std::condition_variable cv;
  std::string fault;
  bool panicError = false;
  Options options;
  options.OnPanic = [&](Program& p, std::exception_ptr e) {
    (void)p.Stop();
    std::lock_guard lock(mu);
    try {
      std::rethrow_exception(e);
    } catch (const core::PanicError&) {
      panicError = true;
    } catch (...) {
    }
    fault = core::DescribeException(e);
    cv.notify_all();
  };
  options.Exit = [](int) {};
  // The agent installs its own log outputs when it starts; this one joins them.
  struct Lines : log::Writer {
    std::mutex mu;
    std::vector<std::string> lines;
    void Write(log::Level, std::string_view line) override {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }
  };
  auto logs = std::make_shared<Lines>();
  logging::AddOutput(logs);
  Program program(options);
  ASSERT_FALSE(program.Start());
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !fault.empty(); });
  }
  EXPECT_FALSE(program.Stop());
  logging::ResetOutputsForTest();
  EXPECT_TRUE(panicError) << fault;
  EXPECT_EQ(fault, "Could not initialize ETW Collector");
  std::vector<std::string> panics;
  for (const auto& l : logs->lines) {
    if (l.find(R"("message":"Could not initialize ETW Collector")") != std::string::npos) panics.push_back(l);
  }
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_NE(panics[0].find(R"("level":"panic")"), std::string::npos) << panics[0];
  EXPECT_NE(panics[0].find("broken.jsonl"), std::string::npos) << "the error names the file: " << panics[0];
}

}  // namespace
}  // namespace ostrel::agent::program
