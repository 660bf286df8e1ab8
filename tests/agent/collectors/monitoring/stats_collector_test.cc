#include "agent/collectors/monitoring/stats_collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "agent/collectors/monitoring/event_json.h"
#include "agent/event/event_pool.h"
#include "core/log.h"
#include "core/losses.h"
#include "core/task.h"
#include "platform/fake/process_info_fake.h"

namespace ostrel::agent::collectors::monitoring::test {
namespace {

using namespace std::chrono_literals;
using event::RawEvent;
using platform::fake::FakeProcess;
using platform::fake::FakeProcessInfo;

constexpr int32_t kSelf = 4242;

// A collector on its own task writing to an unbuffered events channel; the context ends at
// teardown.
class StatsCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_->Add(
        FakeProcess{.pid = kSelf, .name = "ostrel-agent", .residentBytes = 48u << 20, .cpuPercents = {12.5}});
    fake_->SetHostCPUPercents({99.0, 37.5});  // the first answer is the priming call at start
    fake_->SetHostMemory({.total = 8ull << 30, .available = 6ull << 30, .usedPercent = 25.0});
    fake_->SetHostUptime(86400 + 17);
  }
  void TearDown() override {
    cancel_();
    if (task_.joinable()) task_.join();
  }

  StatsConfig FakeConfig() {
    return StatsConfig{
        .Events = events_,
        .Context = ctx_,
        .StatsFrequency = 5ms,
        .Processes = fake_,
        .ReadOSIdentity =
            [] {
              return platform::OSIdentity{.family = "linux",
                                          .platform = "linux",
                                          .type = "linux",
                                          .name = "Debian GNU/Linux",
                                          .full = "Debian GNU/Linux 12 (bookworm)",
                                          .version = "12",
                                          .kernel = "6.1.0-18-amd64"};
            },
        .Architecture = [] { return std::string("amd64"); },
        .HeapBytes = []() -> core::Result<uint64_t> { return uint64_t{3} << 20; },
        .StackBytes = []() -> core::Result<uint64_t> { return uint64_t{160} << 10; },
        // Each reading is three seconds after the previous one.
        .Now = [t = std::make_shared<core::TimePoint>()] { return *t += 3s; },
    };
  }

  void Start(StatsConfig config) {
    auto c = NewStatsCollector(std::move(config));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    std::shared_ptr<StatsCollector> collector = std::move(*c);
    wg_.Add();
    task_ = core::Go(&wg_, nullptr, [collector] { collector->Start(); });
  }

  core::Value NextEvent() {
    auto r = events_->RecvUntil(core::Clock::now() + 10s);
    EXPECT_TRUE(r.ok()) << "no statistics event";
    if (!r.ok()) return {};
    core::Value ev = Decoded(*r.value);
    ExpectMetricEvent(ev, "stats");
    return ev;
  }

  std::shared_ptr<FakeProcessInfo> fake_ = std::make_shared<FakeProcessInfo>(kSelf);
  std::shared_ptr<RawEventChannel> events_ = std::make_shared<RawEventChannel>();
  std::pair<core::Context, core::CancelFunc> scope_ = core::WithCancel(core::Context::Background());
  const core::Context& ctx_ = scope_.first;
  const core::CancelFunc& cancel_ = scope_.second;
  core::WaitGroup wg_;
  std::jthread task_;
};

TEST(NewStatsCollector, ValidatesItsConfiguration) {
  auto events = std::make_shared<RawEventChannel>();
  auto fake = std::make_shared<FakeProcessInfo>(kSelf);
  fake->Add(FakeProcess{.pid = kSelf});
  const core::Context ctx = core::Context::Background();

  auto noEvents = NewStatsCollector({.Context = ctx, .Processes = fake});
  ASSERT_FALSE(noEvents.ok());
  EXPECT_EQ(noEvents.error().Message(), "events channel is required");

  auto noContext = NewStatsCollector({.Events = events, .Processes = fake});
  ASSERT_FALSE(noContext.ok());
  EXPECT_EQ(noContext.error().Message(), "context is required");

  auto missingSelf = NewStatsCollector(
      {.Events = events, .Context = ctx, .Processes = std::make_shared<FakeProcessInfo>(7)});
  ASSERT_FALSE(missingSelf.ok());
  EXPECT_EQ(missingSelf.error().Message(), "could not init stats proc");
  EXPECT_TRUE(core::Is(missingSelf.error(), platform::ErrProcessNotExist()));

  for (core::Duration unset : {core::Duration::zero(), core::Duration(-1s)}) {
    auto c =
        NewStatsCollector({.Events = events, .Context = ctx, .StatsFrequency = unset, .Processes = fake});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ((*c)->Config().StatsFrequency, 60s);
  }
}

// Every loss since start is in the event; an event that cannot be serialised is itself counted.
TEST_F(StatsCollectorTest, EventCarriesTheLossCounters) {
  using core::losses::Loss;
  event::Event unserialisable = event::Pool().Take();
  unserialisable->Ostrel->Agent->CPUUsage = NAN;
  const uint64_t lostBefore = core::losses::Count(Loss::kEventsLost);
  EXPECT_FALSE(unserialisable.ToRawEvent().ok());
  EXPECT_EQ(core::losses::Count(Loss::kEventsLost) - lostBefore, 1u);

  const struct {
    Loss kind;
    const char* member;
  } counters[] = {
      {Loss::kBatchesDropped, "ostrel.agent.batches_dropped"},
      {Loss::kSpoolFilesDeleted, "ostrel.agent.spool_files_deleted"},
      {Loss::kSpoolEventsDeleted, "ostrel.agent.spool_events_deleted"},
      {Loss::kEventsLost, "ostrel.agent.events_lost"},
      {Loss::kLogLinesCut, "ostrel.agent.log_lines_cut"},
      {Loss::kLogBytesSkipped, "ostrel.agent.log_bytes_skipped"},
  };
  uint64_t n = 0;
  for (const auto& c : counters) core::losses::Add(c.kind, ++n);
  log::CaptureForTest logs;
  Start(FakeConfig());
  const core::Value ev = NextEvent();
  for (const auto& c : counters) {
    EXPECT_EQ(NumberAt(ev, c.member), static_cast<double>(core::losses::Count(c.kind))) << c.member;
  }
}

TEST_F(StatsCollectorTest, EventCarriesEveryField) {
  log::CaptureForTest logs;
  Start(FakeConfig());
  const core::Value ev = NextEvent();

  EXPECT_EQ(NumberAt(ev, "ostrel.agent.uptime"), 3);
  EXPECT_EQ(NumberAt(ev, "ostrel.agent.cpu_usage"), 12.5);
  EXPECT_EQ(NumberAt(ev, "ostrel.agent.memory_usage"), 48 << 20);
  EXPECT_EQ(NumberAt(ev, "ostrel.agent.heap_size"), 3 << 20);
  EXPECT_EQ(NumberAt(ev, "ostrel.agent.stack_size"), 160 << 10);
  EXPECT_EQ(NumberAt(ev, "ostrel.host.cpu_usage"), 37.5);
  EXPECT_EQ(NumberAt(ev, "ostrel.host.memory_total"), 8.0 * (1 << 30));
  EXPECT_EQ(NumberAt(ev, "ostrel.host.memory_available"), 6.0 * (1 << 30));
  EXPECT_EQ(NumberAt(ev, "ostrel.host.memory_usage"), 25);
  EXPECT_EQ(NumberAt(ev, "host.uptime"), 86417);
  EXPECT_EQ(StrAt(ev, "host.architecture"), "amd64");
  EXPECT_EQ(StrAt(ev, "host.os.family"), "linux");
  EXPECT_EQ(StrAt(ev, "host.os.platform"), "linux");
  EXPECT_EQ(StrAt(ev, "host.os.type"), "linux");
  EXPECT_EQ(StrAt(ev, "host.os.name"), "Debian GNU/Linux");
  EXPECT_EQ(StrAt(ev, "host.os.full"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(StrAt(ev, "host.os.version"), "12");
  EXPECT_EQ(StrAt(ev, "host.os.kernel"), "6.1.0-18-amd64");

  // The next period measures again; the agent keeps counting its uptime.
  const core::Value second = NextEvent();
  EXPECT_EQ(NumberAt(second, "ostrel.agent.uptime"), 6);
  EXPECT_EQ(NumberAt(second, "ostrel.agent.cpu_usage"), 12.5);

  EXPECT_EQ(logs.WithMessage("Starting Stats Collector").size(), 1u);
  EXPECT_TRUE(logs.WithMessage("An error occurred during the init of the CPU tracking").empty());
  EXPECT_FALSE(logs.Contains(R"("level":"warn")"));
}

TEST_F(StatsCollectorTest, FailedMeasurementsWarnAndLeaveTheirFieldsOut) {
  log::CaptureForTest logs;
  const core::Error broken = core::Error::New("broken");
  for (const char* op : {"CPUPercent", "ResidentMemory", "HostCPUPercent", "HostMemoryInfo", "HostUptime"}) {
    fake_->SetFailure(op, broken);
  }
  StatsConfig config = FakeConfig();
  config.ReadOSIdentity = [] {
    return platform::OSIdentity{.family = "linux", .platform = "linux", .type = "linux"};
  };
  config.HeapBytes = [broken]() -> core::Result<uint64_t> { return broken; };
  config.StackBytes = [broken]() -> core::Result<uint64_t> { return broken; };
  Start(std::move(config));
  const core::Value ev = NextEvent();

  EXPECT_EQ(NumberAt(ev, "ostrel.agent.cpu_usage"), 0) << "written even when 0";
  for (const char* absent : {"ostrel.agent.memory_usage", "ostrel.agent.heap_size", "ostrel.agent.stack_size",
                             "ostrel.host.cpu_usage", "ostrel.host.memory_total",
                             "ostrel.host.memory_available", "ostrel.host.memory_usage", "host.uptime",
                             "host.os.name", "host.os.full", "host.os.version", "host.os.kernel"}) {
    EXPECT_EQ(At(ev, absent), nullptr) << absent;
  }
  EXPECT_EQ(NumberAt(ev, "ostrel.agent.uptime"), 3) << "the figures that could be measured stay";
  EXPECT_EQ(StrAt(ev, "host.os.family"), "linux");

  ASSERT_EQ(logs.WithMessage("An error occurred during the init of the CPU tracking").size(), 1u);
  EXPECT_NE(logs.WithMessage("An error occurred during the init of the CPU tracking")[0].find(
                R"("level":"error","error":"broken")"),
            std::string::npos);
  for (const char* warning :
       {"Could not get CPU usage", "Could not get Memory usage", "Could not collect host CPU usage",
        "Could not collect host memory usage", "Could not collect host uptime",
        "Could not collect agent heap size", "Could not collect agent stack size"}) {
    const auto lines = logs.WithMessage(warning);
    ASSERT_FALSE(lines.empty()) << warning;
    EXPECT_NE(lines[0].find(R"("level":"warn","error":"broken")"), std::string::npos) << lines[0];
  }
}

TEST_F(StatsCollectorTest, EndsWithItsContextEvenWhileASendWaits) {
  log::CaptureForTest logs;
  Start(FakeConfig());
  // Nobody reads: the collector is (or soon will be) blocked sending its first event.
  cancel_();
  ASSERT_TRUE(wg_.WaitFor(10s)) << "the collector did not end";
  EXPECT_EQ(logs.WithMessage("Stopped Stats Collector").size(), 1u);
  EXPECT_FALSE(events_->Closed());
}

uint64_t procUptimeSeconds() {
  std::ifstream in("/proc/uptime");
  double seconds = -1;
  in >> seconds;
  return static_cast<uint64_t>(seconds);
}

// The running process, measured by the host's facilities.
TEST_F(StatsCollectorTest, RealProcessGivesPlausibleFigures) {
  Start({.Events = events_, .Context = ctx_, .StatsFrequency = 5ms});
  const core::Value ev = NextEvent();
  const uint64_t uptime = procUptimeSeconds();

  EXPECT_GE(NumberAt(ev, "ostrel.agent.cpu_usage"), 0);
  EXPECT_GT(NumberAt(ev, "ostrel.agent.memory_usage"), 1 << 20);
  EXPECT_GT(NumberAt(ev, "ostrel.agent.heap_size"), 0);
  EXPECT_GT(NumberAt(ev, "ostrel.agent.stack_size"), 0);
  EXPECT_GT(NumberAt(ev, "ostrel.host.memory_total"), 0);
  EXPECT_GT(NumberAt(ev, "ostrel.host.memory_available"), 0);
  EXPECT_LE(NumberAt(ev, "ostrel.host.memory_available"), NumberAt(ev, "ostrel.host.memory_total"));
  const double used = NumberAt(ev, "ostrel.host.memory_usage");
  EXPECT_TRUE(used > 0 && used <= 100) << used;
  EXPECT_NEAR(NumberAt(ev, "host.uptime"), static_cast<double>(uptime), 2);
  EXPECT_EQ(StrAt(ev, "host.os.type"), "linux");
  EXPECT_EQ(StrAt(ev, "host.os.family"), "linux");
  EXPECT_EQ(StrAt(ev, "host.architecture"), platform::Architecture());
  EXPECT_FALSE(platform::Architecture().empty());
  EXPECT_NE(At(ev, "host.os.kernel"), nullptr);
  if (std::ifstream("/etc/os-release")) {
    EXPECT_NE(At(ev, "host.os.name"), nullptr);
  }
}

}  // namespace
}  // namespace ostrel::agent::collectors::monitoring::test
