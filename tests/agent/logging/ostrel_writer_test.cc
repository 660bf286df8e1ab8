#include "agent/logging/ostrel_writer.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/logging/logging.h"
#include "agent/logging/outputs.h"
#include "agent/logging/stack.h"
#include "json/decoder.h"

namespace ostrel::agent::logging {
namespace {

// A member by dotted path in a decoded record, or nullptr.
const core::Value* at(const core::Value& v, std::string_view path) {
  const core::Value* cur = &v;
  while (cur != nullptr && !path.empty()) {
    const size_t dot = path.find('.');
    cur = cur->Find(path.substr(0, dot));
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return cur;
}
std::string text(const core::Value& v, std::string_view path) {
  const core::Value* p = at(v, path);
  return p && p->IsString() ? p->AsString() : "<absent>";
}

core::Value received(RawEventChannel& ch) {
  auto raw = ch.TryRecv();
  if (!raw) return core::Value();
  core::Value v;
  EXPECT_FALSE(json::Decode(raw->View(), v)) << raw->View();
  return v;
}

class Sink : public log::Writer {
 public:
  void Write(log::Level, std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(OstrelWriterTest, LineBecomesAnEventRecord) {
  auto ch = std::make_shared<RawEventChannel>(10);
  OstrelWriter w(ch);
  const std::string line =
      R"({"level":"error","Path":"C:\\x","stack":[{"source":"a.cc","line":"3","func":"f"}],"error":"boom",)"
      R"("time":"2024-03-05T08:09:10.5Z","caller":"C:/src/agent/main.cc:42","message":"failed"})"
      "\n";
  WriteResult r = w.Write(line);
  EXPECT_EQ(r.N, line.size());
  EXPECT_FALSE(r.Err);
  core::Value ev = received(*ch);
  EXPECT_EQ(text(ev, "log.logger"), "OSTREL-Endpoint");
  EXPECT_EQ(text(ev, "event.provider"), "OSTREL-Endpoint");
  EXPECT_EQ(text(ev, "event.kind"), "event");
  ASSERT_TRUE(at(ev, "event.category"));
  EXPECT_EQ(at(ev, "event.category")->AsList(), core::Value::List{core::Value("host")});
  EXPECT_EQ(text(ev, "event.reason"), "failed");
  EXPECT_EQ(text(ev, "log.level"), "error");
  EXPECT_EQ(text(ev, "@timestamp"), "2024-03-05T08:09:10.5Z");
  EXPECT_EQ(text(ev, "error.message"), "boom");
  EXPECT_EQ(text(ev, "error.stack_trace"), R"([{"func":"f","line":"3","source":"a.cc"}])");
  EXPECT_EQ(text(ev, "log.file.path"), "C:/src/agent/main.cc");
  ASSERT_TRUE(at(ev, "log.origin.file.line"));
  EXPECT_EQ(at(ev, "log.origin.file.line")->AsInt(), 42);
  EXPECT_EQ(text(ev, "log.origin.file.name"), "C:/src/agent/main.cc");  // no backslash: the whole path
  ASSERT_TRUE(at(ev, "action.properties"));
  EXPECT_EQ(*at(ev, "action.properties"), core::Value(core::Value::Map{{"Path", core::Value("C:\\x")}}));
}

TEST(OstrelWriterTest, CallerForms) {
  struct Case {
    std::string caller;
    std::string path, name;
    int64_t line;
  } cases[] = {
      {R"(C:\\agent\\main.cc:7)", "C:\\agent\\main.cc", "main.cc", 7},
      {"C:/agent/main.cc:42", "C:/agent/main.cc", "C:/agent/main.cc", 42},
      {"main.cc:notanumber", "main.cc", "main.cc", 0},
      {"nocolon", "nocolon", "nocolon", 0},
  };
  for (const auto& c : cases) {
    auto ch = std::make_shared<RawEventChannel>(1);
    OstrelWriter w(ch);
    EXPECT_FALSE(w.Write(R"({"level":"info","caller":")" + c.caller + R"(","message":"m"})").Err);
    core::Value ev = received(*ch);
    EXPECT_EQ(text(ev, "log.file.path"), c.path) << c.caller;
    EXPECT_EQ(text(ev, "log.origin.file.name"), c.name) << c.caller;
    const core::Value* line = at(ev, "log.origin.file.line");
    EXPECT_EQ(line && line->IsInt() ? line->AsInt() : 0, c.line) << c.caller;
    EXPECT_EQ(at(ev, "action.properties.caller"), nullptr);
  }
}

TEST(OstrelWriterTest, LevelsNonObjectsAndUndecodableLines) {
  auto ch = std::make_shared<RawEventChannel>(10);
  OstrelWriter w(ch);
  const std::string debug = R"({"level":"debug","message":"d"})";
  for (log::Level l : {log::Level::kTrace, log::Level::kDebug}) {
    WriteResult r = w.WriteLevel(l, debug);
    EXPECT_EQ(r.N, debug.size());
    EXPECT_FALSE(r.Err);
  }
  EXPECT_EQ(ch->Len(), 0u);
  EXPECT_EQ(w.WriteLevel(log::Level::kNoLevel, R"({"message":"no level"})").N, 22u);
  EXPECT_EQ(ch->Len(), 1u);
  WriteResult list = w.Write("[1,2]");
  EXPECT_EQ(list.N, 5u);
  EXPECT_FALSE(list.Err);
  EXPECT_EQ(ch->Len(), 1u);
  WriteResult bad = w.Write("{not json");
  EXPECT_EQ(bad.N, 0u);
  EXPECT_TRUE(bad.Err);
  EXPECT_EQ(ch->Len(), 1u);
}

TEST(OstrelWriterTest, AfterStopLinesReachOtherOutputsButNotTheQueue) {
  ResetOutputsForTest();
  const log::Level previous = log::GetLevel();
  log::SetLevel(log::Level::kDebug);
  auto sink = std::make_shared<Sink>();
  AddOutput(sink);
  auto ch = std::make_shared<RawEventChannel>(10);
  auto w = RegisterOstrelWriter(ch);
  log::Info().Msg("queued");
  log::Debug().Msg("debug never queued");
  EXPECT_EQ(ch->Len(), 1u);
  w->Stop();
  log::Info().Msg("not queued");
  EXPECT_EQ(ch->Len(), 1u);
  EXPECT_EQ(sink->Count(), 3u);
  ResetOutputsForTest();
  log::SetLevel(previous);
}

TEST(OstrelWriterTest, ErrorWithStackGivesMessageAndStackTrace) {
  ResetOutputsForTest();
  InstallStackSupport();
  auto ch = std::make_shared<RawEventChannel>(10);
  auto w = RegisterOstrelWriter(ch);
  log::Error().Str("Path", "p").Stack().Err(core::Error::New("bad")).Msg("with stack");
  ResetOutputsForTest();
  core::Value ev = received(*ch);
  EXPECT_EQ(text(ev, "error.message"), "bad");
  EXPECT_NE(text(ev, "error.stack_trace").find(R"("source":"ostrel_writer_test.cc")"), std::string::npos)
      << text(ev, "error.stack_trace");
  EXPECT_EQ(*at(ev, "action.properties"), core::Value(core::Value::Map{{"Path", core::Value("p")}}));
}

TEST(OstrelWriterConcurrencyTest, ClosingTheQueueReleasesABlockedWriter) {
  auto ch = std::make_shared<RawEventChannel>(1);
  OstrelWriter w(ch);
  ASSERT_FALSE(w.Write(R"({"level":"info","message":"fills the queue"})").Err);
  WriteResult blocked;
  std::thread writer([&] { blocked = w.Write(R"({"level":"info","message":"waits"})"); });
  ch->Close();
  writer.join();
  EXPECT_EQ(blocked.N, 0u);
  EXPECT_EQ(blocked.Err.Message(), "Impossible to push agent log to OSTREL");
  EXPECT_EQ(w.Write(R"({"message":"after close"})").Err.Message(), "Impossible to push agent log to OSTREL");
  w.Stop();
  EXPECT_FALSE(w.Write(R"({"message":"stopped"})").Err);  // stopped: not queued, no error
}

}  // namespace
}  // namespace ostrel::agent::logging
