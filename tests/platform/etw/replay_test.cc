// The replay stand-in: recorded events reach the right session's callback through the library's
// own session and decoding code, with their property maps intact.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/timefmt.h"
#include "etw/errors.h"
#include "etw/session.h"
#include "platform/etw/linux/replay_etw.h"
#include "platform/etw/linux/replay_format.h"

namespace ostrel::platform::etw {
namespace {

using core::Value;
namespace oe = ostrel::etw;

// Collects decoded events of one session until a count is reached.
class Collector {
 public:
  void Add(const oe::Event& e) {
    Value::Map m;
    core::Error err = e.EventProperties(m);
    std::lock_guard lock(mu_);
    headers_.push_back(e.Header);
    maps_.push_back(std::move(m));
    if (err) errors_.push_back(err.Message());
    sids_.push_back(e.ExtendedInfo().UserSID.value_or(std::vector<uint8_t>{}));
    cv_.notify_all();
  }
  void WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return maps_.size() >= n; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<oe::EventHeader> headers_;
  std::vector<Value::Map> maps_;
  std::vector<std::string> errors_;
  std::vector<std::vector<uint8_t>> sids_;
};

const char kRecorded[] =
    R"({"session":"A","provider_name":"Microsoft-Windows-Sysmon","provider_guid":"{5770385F-C22A-43E0-BF4C-06F5698FFBD9}","event_id":1,"version":5,"channel":16,"level":4,"opcode":0,"task":1,"keywords":"0x8000000000000000","process_id":3984,"thread_id":4308,"timestamp":"2020-10-13T04:24:56.495Z","user_sid":"S-1-5-18","properties":{"Image":"C:\\Windows\\System32\\dns.exe","ProcessId":"3712","Note":"ünï 💡"}})"
    "\n"
    R"({"session":"B","provider_guid":"{54849625-5478-4994-A5BA-3E3B0328C30D}","event_id":4688,"keywords":9232379236109516800,"timestamp":"2020-10-13T00:24:56+02:00","properties":{"List":["a",null,null,"c",null],"Empty":[],"Nested":{"Inner":{"X":"1"},"Items":["p"]},"Pairs":[{"K":"1","V":["x","y"]},{"K":"2","V":["z","w"]}],"Missing":null,"Blank":""}})"
    "\r\n\n"
    R"({"session":"A","provider_guid":"{5770385F-C22A-43E0-BF4C-06F5698FFBD9}","event_id":3,"timestamp":"2020-10-13T04:24:57Z","properties":{}})"
    "\n"
    R"({"session":"B","event_id":7,"flags":4,"timestamp":"2020-10-13T04:24:58Z","properties":{"_":"plain text"}})"
    "\n";

TEST(ReplayConcurrencyTest, RecordedEventsReachTheirSessionsInOrder) {
  auto replay = ReplayEtw::FromText(kRecorded, "recorded.jsonl");
  ASSERT_TRUE(replay.ok()) << replay.error().Message();
  auto& api = **replay;
  auto a = oe::NewSession(api, {oe::WithName("A")});
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE((*a)->AddProvider(*ParseGuidText("5770385F-C22A-43E0-BF4C-06F5698FFBD9")).Ok());
  auto b = oe::NewSessionNoCreate(api, {oe::WithName("B")});
  ASSERT_TRUE(b.ok());
  Collector ca, cb;
  core::Error errA = core::Error::New("unset"), errB = core::Error::New("unset");
  std::thread ta([&] { errA = (*a)->Process([&](const oe::Event& e) { ca.Add(e); }); });
  std::thread tb([&] { errB = (*b)->Process([&](const oe::Event& e) { cb.Add(e); }); });
  ca.WaitFor(2);
  cb.WaitFor(2);
  // Both sessions now block in ProcessTrace as idle live sessions do; Close ends them.
  EXPECT_TRUE((*a)->Close().Ok());
  EXPECT_TRUE((*b)->Close().Ok());
  ta.join();
  tb.join();
  EXPECT_TRUE(errA.Ok()) << errA.Message();
  EXPECT_TRUE(errB.Ok()) << errB.Message();
  EXPECT_TRUE(ca.errors_.empty()) << ca.errors_.front();
  EXPECT_TRUE(cb.errors_.empty()) << cb.errors_.front();

  ASSERT_EQ(ca.maps_.size(), 2u);
  EXPECT_EQ(
      ca.maps_[0],
      (Value::Map{{"Image", "C:\\Windows\\System32\\dns.exe"}, {"ProcessId", "3712"}, {"Note", "ünï 💡"}}));
  EXPECT_EQ(ca.maps_[1], Value::Map{});
  const oe::EventHeader& h = ca.headers_[0];
  EXPECT_EQ(oe::GuidString(h.ProviderID), "{5770385F-C22A-43E0-BF4C-06F5698FFBD9}");
  EXPECT_EQ(h.ID, 1);
  EXPECT_EQ(h.Version, 5);
  EXPECT_EQ(h.Channel, 16);
  EXPECT_EQ(h.Level, 4);
  EXPECT_EQ(h.Task, 1);
  EXPECT_EQ(h.Keyword, 0x8000000000000000u);
  EXPECT_EQ(h.ProcessID, 3984u);
  EXPECT_EQ(h.ThreadID, 4308u);
  EXPECT_EQ(core::FormatEventTime(h.TimeStamp), "2020-10-13T04:24:56.495Z");
  EXPECT_EQ(ca.sids_[0], (std::vector<uint8_t>{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}));
  EXPECT_EQ(ca.headers_[1].ID, 3);

  ASSERT_EQ(cb.maps_.size(), 2u);
  EXPECT_EQ(
      cb.maps_[0],
      (Value::Map{{"List", Value::List{"a", nullptr, nullptr, "c", nullptr}},
                  {"Empty", Value::List{}},
                  {"Nested", Value::Map{{"Inner", Value::Map{{"X", "1"}}}, {"Items", Value::List{"p"}}}},
                  {"Pairs", Value::List{Value::Map{{"K", "1"}, {"V", Value::List{"x", "y"}}},
                                        Value::Map{{"K", "2"}, {"V", Value::List{"z", "w"}}}}},
                  {"Missing", nullptr},
                  {"Blank", ""}}));
  EXPECT_EQ(cb.headers_[0].Keyword, 9232379236109516800u);
  EXPECT_EQ(core::FormatEventTime(cb.headers_[0].TimeStamp), "2020-10-12T22:24:56Z");
  EXPECT_EQ(cb.maps_[1], (Value::Map{{"_", "plain text"}}));
  EXPECT_EQ(api.Pending("A") + api.Pending("B"), 0u);
}

TEST(ReplayTest, SessionControlAsTheLibraryExpects) {
  auto replay = ReplayEtw::FromText("", "empty");
  ASSERT_TRUE(replay.ok());
  auto& api = **replay;
  auto s = oe::NewSession(api, {oe::WithName("S"), oe::WithFlags({0x80000040})});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto again = oe::NewSession(api, {oe::WithName("S")});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(core::Is(again.error(), oe::NewExistsError("S")));
  auto stat = (*s)->Stat();
  ASSERT_TRUE(stat.ok());
  EXPECT_EQ(stat->LostEvents, 0u);
  EXPECT_TRUE(oe::KillSession(api, "S").Ok());
  EXPECT_EQ(oe::KillSession(api, "S").Code(), 4201);
  EXPECT_TRUE(oe::NewSession(api, {oe::WithName("S")}).ok());
}

TEST(ReplayTest, FormatRoundTrip) {
  ReplayEvent e;
  e.session = "Generic.User.Tracing.Session";
  e.providerName = "Microsoft-Windows-Sysmon";
  e.header.providerId = *ParseGuidText("{5770385F-C22A-43E0-BF4C-06F5698FFBD9}");
  e.header.id = 22;
  e.header.keyword = 0x8000000000000000;
  e.header.timeStamp = *ParseTimeStamp("2020-10-13T04:24:56.4950001Z");
  e.userSid = "S-1-5-21-1-2-3-500";
  e.terminalSessionId = 2;
  e.properties = {
      {"QueryName", "example.org"}, {"List", Value::List{"a", nullptr}}, {"M", Value::Map{{"k", "\"q\""}}}};
  const std::string line = FormatReplayLine(e);
  EXPECT_NE(line.find(R"("timestamp":"2020-10-13T04:24:56.4950001Z")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("keywords":"0x8000000000000000")"), std::string::npos) << line;
  auto back = ParseReplayLine(line);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(FormatReplayLine(*back), line);
  EXPECT_EQ(back->properties, e.properties);
}

TEST(ReplayTest, BadInputIsRejectedWithItsPlace) {
  struct Case {
    std::string line;
    std::string message;
  } cases[] = {
      {R"({"session":"A","timestamp":"2020-10-13T04:24:57Z","properties":{}} x)",
       "f.jsonl:2: invalid JSON at offset 67: unexpected data after the value"},
      {R"({"timestamp":"2020-10-13T04:24:57Z","properties":{}})", "f.jsonl:2: \"session\" is missing"},
      {R"({"session":"A","properties":{}})", "f.jsonl:2: \"timestamp\" is missing"},
      {R"({"session":"A","timestamp":"yesterday","properties":{}})",
       "f.jsonl:2: invalid RFC 3339 time \"yesterday\""},
      {R"({"session":"A","timestamp":"2020-10-13T04:24:57Z","properties":{},"evnt_id":4})",
       "f.jsonl:2: unknown member \"evnt_id\""},
      {R"({"session":"A","timestamp":"2020-10-13T04:24:57Z","properties":{},"event_id":70000})",
       "f.jsonl:2: \"event_id\" is out of range"},
      {R"({"session":"A","timestamp":"2020-10-13T04:24:57Z","properties":{"L":["a",{"b":"c"}]}})",
       "f.jsonl:2: property \"L\" mixes texts and maps in one list"},
      {R"({"session":"A","timestamp":"2020-10-13T04:24:57Z","properties":{"L":[{"a":"1"},{"b":"2"}]}})",
       "f.jsonl:2: property \"L\" holds maps of different shapes in one list"},
      {R"({"session":"A","timestamp":"2020-10-13T04:24:57Z","properties":{"L":[["a"]]}})",
       "f.jsonl:2: property \"L\" holds a list element that is neither a text nor a map"},
      {R"({"session":"A","timestamp":"2020-10-13T04:24:57Z","properties":{"N":5}})",
       "f.jsonl:2: property \"N\" is not a text, a list, a map or null"},
      {R"({"session":"A","timestamp":"2020-10-13T04:24:57Z","user_sid":"bob","properties":{}})",
       "f.jsonl:2: invalid SID \"bob\""},
  };
  for (const auto& c : cases) {
    auto r = ReplayEtw::FromText("\n" + c.line + "\n", "f.jsonl");
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(ReplayTest, OpensTheFilesOfADirectoryInNameOrder) {
  const auto dir = std::filesystem::temp_directory_path() / ("etw-replay-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const char* session) {
    std::ofstream(dir / name) << R"({"session":")" << session
                              << R"(","timestamp":"2020-10-13T04:24:57Z","properties":{}})"
                              << "\n";
  };
  write("b.jsonl", "S");
  write("a.jsonl", "S");
  write("ignored.txt", "S");
  auto r = ReplayEtw::Open(dir);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->Pending("S"), 2u);
  std::ofstream(dir / "c.jsonl") << "{\n";
  auto bad = ReplayEtw::Open(dir);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("c.jsonl:1: "), std::string::npos) << bad.error().Message();
  std::filesystem::remove_all(dir);
  auto missing = ReplayEtw::Open(dir);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ((*missing)->Pending("S"), 0u);
}

}  // namespace
}  // namespace ostrel::platform::etw
