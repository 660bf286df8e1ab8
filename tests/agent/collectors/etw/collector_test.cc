// The collector's sessions and event path, driven through the replay stand-in (recorded events
// routed by session name) and the scripted fake.

#include "agent/collectors/etw/collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/collectors/etw/providers/etw_provider.h"
#include "agent/collectors/etw/replay_support.h"
#include "agent/config/config_fixture.h"
#include "core/log.h"
#include "core/losses.h"
#include "core/value.h"
#include "etw/options.h"
#include "json/json.h"
#include "platform/etw/layout.h"
#include "platform/etw/linux/replay_etw.h"
#include "platform/fake/etw/fake_etw.h"
#include "platform/fake/process_info_fake.h"
#include "platform/fake/thread_info_fake.h"
#include "support/eventually.h"

namespace ostrel::agent::collectors::etw {
namespace {

using providers::ETWProvider;
using providers::NewETWProvider;

constexpr char kGuidA[] = "{11111111-2222-3333-4444-555555555555}";

class CollectorTest : public config::testing::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    ProcessTrackerOptions options;
    options.Processes = std::make_shared<platform::fake::FakeProcessInfo>();
    options.Threads = std::make_shared<platform::fake::FakeThreadInfo>();
    tracker_ = testing::NewTestTracker(std::move(options));
    ASSERT_TRUE(tracker_);
  }

  void TearDown() override {
    stop();
    ConfigFixture::TearDown();
  }

  Config config(std::shared_ptr<platform::etw::EtwApi> api, ProviderList user, ProviderList kernel = {}) {
    Config c;
    c.Events = events_;
    c.Context = ctx_;
    c.Api = std::move(api);
    c.UserProviders = [user] { return user; };
    c.KernelProviders = [kernel] { return kernel; };
    c.Tracker = tracker_.get();
    return c;
  }

  // Runs Start until the test cancels the context; Stop returns once Start has.
  void run(Config c) {
    auto built = NewCollector(std::move(c));
    ASSERT_TRUE(built.ok()) << built.error().Message();
    collector_ = std::move(*built);
    runner_ = std::thread([this] {
      collector_->Start();
      started_returned_ = true;
    });
  }
  void stop() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
  }

  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto v = events_->TryRecv()) out.push_back(v->Bytes());
    return out;
  }

  std::shared_ptr<aggregator::RawEventChannel> events_ = std::make_shared<aggregator::RawEventChannel>(100);
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::unique_ptr<ProcessTracker> tracker_;
  std::unique_ptr<Collector> collector_;
  std::thread runner_;
  std::atomic<bool> started_returned_{false};
};

TEST_F(CollectorTest, NewCollectorNeedsItsChannelAndContext) {
  Config noEvents;
  noEvents.Context = ctx_;
  auto a = NewCollector(noEvents);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Message(), "events channel is required");
  Config noContext;
  noContext.Events = events_;
  auto b = NewCollector(noContext);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message(), "context is required");
}

// A recording whose user session holds events of a subscribed provider (one of which makes its
// formatter fault) and of a provider nobody subscribed to, and whose security session holds one
// audit event.
TEST_F(CollectorTest, EventsReachTheChannelAndAFaultCostsOnlyItsEvent) {
  const std::string line =
      R"({"session":"Generic.User.Tracing.Session","provider_name":"A","provider_guid":")" +
      std::string(kGuidA) +
      R"(","event_id":ID,"level":4,"timestamp":"2024-01-02T03:04:05Z","properties":{"N":"ID"}})";
  auto withId = [&](int id) {
    std::string s = line;
    for (size_t p; (p = s.find("ID")) != std::string::npos;) s.replace(p, 2, std::to_string(id));
    return s;
  };
  const std::string text =
      withId(1) + "\n" + withId(2) + "\n" +
      R"({"session":"Generic.User.Tracing.Session","provider_guid":"{99999999-2222-3333-4444-555555555555}","event_id":5,"timestamp":"2024-01-02T03:04:05Z","properties":{"N":"5"}})" +
      "\n" + withId(3) + "\n" +
      R"({"session":"Eventlog-Security","provider_name":"Microsoft-Windows-Security-Auditing","provider_guid":"{54849625-5478-4994-A5BA-3E3B0328C30D}","event_id":4624,"timestamp":"2024-01-02T03:04:06Z","properties":{"TargetUserName":"bob"}})" +
      "\n";
  auto replay = platform::etw::ReplayEtw::FromText(text, "recorded");
  ASSERT_TRUE(replay.ok()) << replay.error().Message();
  std::shared_ptr<platform::etw::EtwApi> api = std::move(*replay);

  auto a = NewETWProvider("A", kGuidA, 0, {});
  ASSERT_TRUE(a.ok());
  a->Formatter = [](event::ECSEvent& r) {
    if (r.Action->Properties.count("N") && r.Action->Properties.at("N").AsString() == "2") {
      throw std::runtime_error("formatter fault");
    }
  };
  log::CaptureForTest logs;
  const uint64_t lostBefore = core::losses::Count(core::losses::Loss::kEventsLost);
  run(config(api, {std::make_shared<const ETWProvider>(std::move(*a))}));

  std::vector<std::string> got;
  ASSERT_TRUE(ostrel::testing::Eventually(
      [&] {
        for (auto& e : drain()) got.push_back(e);
        return got.size() >= 3;
      },
      std::chrono::seconds(5)))
      << [&] {
           std::string all;
           for (const auto& l : logs.Lines()) all += l + "\n";
           for (const auto& e : got) all += e + "\n";
           return all;
         }();
  stop();
  for (auto& e : drain()) got.push_back(e);
  EXPECT_TRUE(started_returned_);

  ASSERT_EQ(got.size(), 3u) << "the faulting event and the unknown provider's are not delivered";
  int user = 0, security = 0;
  for (const auto& e : got) {
    if (e.find(R"("N":"1")") != std::string::npos || e.find(R"("N":"3")") != std::string::npos) ++user;
    if (e.find(R"("TargetUserName":"bob")") != std::string::npos ||
        e.find("Microsoft-Windows-Security-Auditing") != std::string::npos)
      ++security;
  }
  EXPECT_EQ(user, 2);
  EXPECT_EQ(security, 1);
  EXPECT_EQ(logs.WithMessage("Recovered from panic while handling event").size(), 1u);
  EXPECT_EQ(core::losses::Count(core::losses::Loss::kEventsLost) - lostBefore, 1u);
  EXPECT_EQ(logs.WithMessage("Lost an event to a recovered fault").size(), 1u);
  EXPECT_EQ(logs.WithMessage("Created ETW Session").size(), 2u);
  EXPECT_EQ(logs.WithMessage("Closed ETW Session").size(), 3u);
}

// One event through processEvent, as a session's callback hands it over: the header filter decides
// before anything is decoded, the property filter sees (and may rewrite) the decoded map.
TEST_F(CollectorTest, HeaderFilterRunsBeforeDecodingAndPropertyFilterBeforeFormatting) {
  const std::string line =
      R"({"session":"s","provider_name":"A","provider_guid":")" + std::string(kGuidA) +
      R"(","event_id":7,"timestamp":"2024-01-02T03:04:05Z","properties":{"Path":"C:\\x","Size":"12"}})";
  auto api = std::make_shared<platform::fake::FakeEtw>();
  auto built = NewCollector(config(api, {}));
  ASSERT_TRUE(built.ok());
  auto handle = [&](const Provider& provider) {
    ASSERT_TRUE(testing::ReplayLine(**built, *api, provider, line));
  };

  auto base = NewETWProvider("A", kGuidA, 0, {});
  ASSERT_TRUE(base.ok());
  int propertyFilterCalls = 0;

  ETWProvider dropsHeader = *base;
  dropsHeader.HeaderFilter = [](const ostrel::etw::EventHeader& h) { return h.ID != 7; };
  dropsHeader.PropertiesFilter = [&](const ostrel::etw::Event&, Properties&) {
    ++propertyFilterCalls;
    return true;
  };
  handle(dropsHeader);
  EXPECT_EQ(api->FormatCalls(), 0u) << "no property was decoded";
  EXPECT_EQ(propertyFilterCalls, 0);
  EXPECT_TRUE(drain().empty());

  ETWProvider dropsProperties = *base;
  dropsProperties.PropertiesFilter = [&](const ostrel::etw::Event&, Properties& p) {
    ++propertyFilterCalls;
    return p.count("Path") == 0;
  };
  handle(dropsProperties);
  EXPECT_GT(api->FormatCalls(), 0u);
  EXPECT_EQ(propertyFilterCalls, 1);
  EXPECT_TRUE(drain().empty());

  ETWProvider rewrites = *base;
  rewrites.PropertiesFilter = [](const ostrel::etw::Event&, Properties& p) {
    p["Path"] = core::Value("D:\\y");
    return true;
  };
  handle(rewrites);
  const auto delivered = drain();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_NE(delivered[0].find(R"("Path":"D:\\y")"), std::string::npos) << delivered[0];
  EXPECT_NE(delivered[0].find(R"("Size":"12")"), std::string::npos) << delivered[0];
}

// The member at a dotted path of a decoded record, or nullptr.
const core::Value* At(const core::Value& root, std::string_view path) {
  const core::Value* v = &root;
  while (v != nullptr && v->IsMap()) {
    const size_t dot = path.find('.');
    v = v->Find(path.substr(0, dot));
    if (dot == std::string_view::npos) return v;
    path.remove_prefix(dot + 1);
  }
  return nullptr;
}

// Recorded events, as the stand-in delivers them, through the whole per-event path to the
// serialised record: the generic mapping of each formatter kind, the derived fields, and the
// properties added from the header.
TEST_F(CollectorTest, RecordedEventsBecomeTheirRecords) {
  struct Case {
    const char* name;
    std::string provider;  // the record's name; "" for the test provider "A"
    std::string fields;    // members of the replay line besides session, provider and timestamp
    std::vector<std::pair<std::string, std::string>> want;  // path and JSON; "" when absent
  } cases[] = {
      {"move, copy, rename, flag and protocol",
       "",
       R"("event_id":5,"level":4,"properties":{"ProcessId":"0x10","SubjectUserName":"alice",)"
       R"("Threat Name":"Trojan","SourceIsIpv6":"false","Protocol":"17","Empty":""})",
       {{"process.pid", "16"},
        {"action.properties.ProcessId", ""},
        {"user.name", R"("alice")"},
        {"action.properties.SubjectUserName", R"("alice")"},
        {"action.properties.ThreatName", R"("Trojan")"},
        {"action.properties.Threat Name", ""},
        {"network.type", R"("ipv4")"},
        {"network.transport", R"("udp")"},
        {"action.properties.Empty", ""},
        {"event.code", "5"},
        {"action.properties.Severity", R"("INFO")"},
        {"action.properties.SourceName", R"("A")"},
        {"action.properties.ProviderGuid", R"("{11111111-2222-3333-4444-555555555555}")"}}},
      {"a classic kernel event is keyed by its opcode",
       "",
       R"("event_id":0,"opcode":2,"properties":{"X":"1"})",
       {{"event.code", "2"}, {"action.id", "2"}}},
      {"hashes of a loaded module",
       "",
       R"("event_id":7,"properties":{"Hashes":"SHA1=AB,MD5=CD,sha256=EF"})",
       {{"dll.hash.sha1", R"("ab")"}, {"dll.hash.md5", R"("cd")"}, {"dll.hash.sha256", ""}}},
      {"process from its command line",
       "",
       R"("event_id":1,"properties":{"CommandLine":"\"C:\\Program Files\\a.exe\" -x","Hashes":"MD5=AA"})",
       {{"process.args", R"(["C:\\Program Files\\a.exe","-x"])"},
        {"process.executable", R"("C:\\Program Files\\a.exe")"},
        {"process.name", R"("a.exe")"},
        {"process.hash.md5", R"("aa")"}}},
      {"file path and creation time",
       "",
       R"("event_id":11,"properties":{"TargetFilename":"C:\\Users\\x\\a.tar.gz",)"
       R"("CreationUtcTime":"2024-03-05 08:09:10.250"})",
       {{"file.directory", R"("C:\\Users\\x\\")"},
        {"file.name", R"("a.tar.gz")"},
        {"file.extension", R"("gz")"},
        {"file.drive_letter", R"("C")"},
        {"file.created", R"("2024-03-05T08:09:10.25Z")"}}},
      {"registry path",
       "",
       R"("event_id":13,"properties":{"TargetObject":"HKLM\\SOFTWARE\\Vendor\\Run\\Entry"})",
       {{"registry.hive", R"("HKLM")"},
        {"registry.key", R"("SOFTWARE\\Vendor\\Run")"},
        {"registry.value", R"("Entry")"}}},
      {"down-level user name",
       "",
       R"("event_id":4,"properties":{"UserID":"CONTOSO\\alice"})",
       {{"user.name", R"("alice")"}, {"user.domain", R"("CONTOSO")"}, {"user.id", ""}}},
      {"URL and addresses",
       "",
       R"("event_id":3,"properties":{"url":"https://files.example.org:8443/a/b",)"
       R"("IpAddress":"::ffff:10.0.0.1"})",
       {{"url.scheme", R"("https")"},
        {"url.path", R"("/a/b")"},
        {"url.domain", R"("files.example.org")"},
        {"url.port", "8443"},
        {"destination.domain", R"("files.example.org")"},
        {"source.ip", R"("10.0.0.1")"},
        {"source.address", R"("10.0.0.1")"}}},
      {"audit outcome from the keywords",
       "Microsoft-Windows-Security-Auditing",
       R"("event_id":4624,"keywords":"0x8020000000000000","properties":{"EventType":"0"})",
       {{"action.properties.EventType", R"("AUDIT_SUCCESS")"},
        {"action.properties.MessEventType", R"("0")"},
        {"action.properties.Keywords", R"("0x8020000000000000")"}}},
  };
  auto api = std::make_shared<platform::fake::FakeEtw>();
  auto built = NewCollector(config(api, {}));
  ASSERT_TRUE(built.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.provider.empty() ? "A" : c.provider;
    auto parsed = platform::etw::ParseReplayLine(R"({"session":"s","provider_name":")" + name +
                                                 R"(","provider_guid":")" + kGuidA +
                                                 R"(","timestamp":"2024-01-02T03:04:05Z",)" + c.fields + "}");
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    auto record = platform::etw::EncodeReplayEvent(*parsed);
    ASSERT_TRUE(record.ok()) << record.error().Message();
    auto provider = NewETWProvider(name, kGuidA, 0, {});
    ASSERT_TRUE(provider.ok());
    const ostrel::etw::EventHeader header = ostrel::etw::ConvertHeader((*record)->record.data());
    platform::etw::TdhStandIn::WithRecordF(**record, [&] {
      const ostrel::etw::Event event(header, (*record)->record.data(), *api, true);
      (*built)->processEvent(event, *provider);
    });
    const auto delivered = drain();
    ASSERT_EQ(delivered.size(), 1u);
    core::Value got;
    ASSERT_FALSE(json::Decode(delivered[0], got)) << delivered[0];
    EXPECT_EQ(At(got, "@timestamp") ? At(got, "@timestamp")->AsString() : "", "2024-01-02T03:04:05Z");
    for (const auto& [path, text] : c.want) {
      const core::Value* member = At(got, path);
      if (text.empty()) {
        EXPECT_TRUE(member == nullptr || (member->IsString() && member->AsString().empty()))
            << path << " in " << delivered[0];
        continue;
      }
      core::Value expected;
      ASSERT_FALSE(json::Decode(text, expected)) << text;
      EXPECT_TRUE(member != nullptr && *member == expected) << path << " in " << delivered[0];
    }
  }
}

// Refuses the kernel session's name once, as Windows does for a session an earlier agent left
// running, and records the stop that frees it.
class StaleKernelSessionEtw : public platform::fake::FakeEtw {
 public:
  platform::etw::Status StartTrace(platform::etw::TraceHandle* handle, const char16_t* name,
                                   uint8_t* properties) override {
    const platform::etw::Status s = FakeEtw::StartTrace(handle, name, properties);
    if (std::u16string(name) == u"Generic.Kernel.Tracing.Session" && !refused_.exchange(true)) {
      return platform::etw::kErrorAlreadyExists;
    }
    return s;
  }

 private:
  std::atomic<bool> refused_{false};
};

TEST_F(CollectorTest, StaleSessionOfItsOwnNameIsKilledAndCreatedAgain) {
  auto api = std::make_shared<StaleKernelSessionEtw>();
  auto kernel = NewETWProvider("Kernel-Process", "{3d6fa8d0-fe05-11d0-9dda-00c04fd7ba7c}", 0, {});
  ASSERT_TRUE(kernel.ok());
  kernel->Flags = {0x1};
  log::CaptureForTest logs;
  run(config(api, {}, {std::make_shared<const ETWProvider>(std::move(*kernel))}));
  ASSERT_TRUE(
      ostrel::testing::Eventually([&] { return logs.WithMessage("Created ETW Session").size() == 2; }));
  stop();

  const auto warnings = logs.WithMessage("The ETW trace already exists, trying to kill it");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(R"("level":"warn")"), std::string::npos);
  EXPECT_NE(warnings[0].find(R"("session_name":"Generic.Kernel.Tracing.Session")"), std::string::npos);
  EXPECT_TRUE(logs.WithMessage("Could not kill existing ETW trace").empty());
  EXPECT_TRUE(logs.WithMessage("Could not create ETW trace").empty());

  std::vector<platform::fake::EtwCall> kernelStarts;
  for (const auto& c : api->Calls("StartTrace")) {
    if (c.text == u"Generic.Kernel.Tracing.Session") kernelStarts.push_back(c);
  }
  ASSERT_EQ(kernelStarts.size(), 2u) << "one refused start, one retry";
  // The retry asks for the system-logger mode and the providers' flags.
  const auto& block = kernelStarts[1].block;
  EXPECT_EQ(platform::etw::Load<uint32_t>(block.data(), platform::etw::kEnableFlags), 0x1u);
  bool killed = false;
  for (const auto& c : api->Calls("ControlTrace")) {
    if (c.text == u"Generic.Kernel.Tracing.Session" && c.args.at(1) == 1) killed = true;
  }
  EXPECT_TRUE(killed) << "the leftover session is stopped by name";
}

// Fails to open the event log's session, as on a host where the agent may not read it.
class NoSecuritySessionEtw : public platform::fake::FakeEtw {
 public:
  platform::etw::TraceHandle OpenTrace(const platform::etw::LogFile& logFile,
                                       platform::etw::Status* lastError) override {
    if (std::u16string(logFile.loggerName) == u"Eventlog-Security") {
      *lastError = 5;  // access denied
      return platform::etw::kInvalidHandle;
    }
    return FakeEtw::OpenTrace(logFile, lastError);
  }
};

TEST_F(CollectorTest, StartReturnsAfterCancellationWhenTheSecuritySessionCannotBeOpened) {
  auto api = std::make_shared<NoSecuritySessionEtw>();
  log::CaptureForTest logs;
  run(config(api, {}));
  ASSERT_TRUE(ostrel::testing::Eventually(
      [&] { return logs.WithMessage("Got error processing events").size() == 1; }));
  EXPECT_FALSE(started_returned_);
  stop();
  EXPECT_TRUE(started_returned_);
  EXPECT_EQ(logs.WithMessage("Closed ETW Session").size(), 3u);
}

}  // namespace
}  // namespace ostrel::agent::collectors::etw
