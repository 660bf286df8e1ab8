#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agent/event/event_pool.h"
#include "agent/event/fields_layout.h"
#include "agent/event/identity_fixture.h"
#include "agent/event/log_event.h"
#include "core/log.h"
#include "json/json.h"
#include "json/large_stack.h"
#include "platform/os_type.h"

namespace ostrel::agent::event::test {
namespace {

class RecordTest : public IdentityFixture {
 protected:
  // Serialises through ToRawEvent and checks success.
  static std::string Finish(Event& ev) {
    auto raw = ev.ToRawEvent();
    EXPECT_TRUE(raw.ok()) << raw.error().Message();
    return raw.ok() ? raw->Bytes() : std::string();
  }
  EventPool pool_;
};

TEST_F(RecordTest, DefaultsOnlyRecordWritesAgentAndHost) {
  Event ev = pool_.Take();
  EXPECT_EQ(Finish(ev), "{" + Defaults() + "}");
  EXPECT_FALSE(ev) << "the handle is empty after ToRawEvent";
}

TEST_F(RecordTest, MemberCases) {
  struct Case {
    const char* name;
    void (*fill)(ECSEvent&);
    std::string want;  // members after the defaults
  };
  const Case cases[] = {
      {"attached but empty groups are not written", [](ECSEvent& e) { e.Process->Pid = 7; },
       R"({$A,$H,"process":{"pid":7}})"},
      {"cpu_usage is written as 0 when its group is", [](ECSEvent& e) { e.Ostrel->Agent->HeapSize = 4096; },
       R"({$A,$H,"ostrel":{"agent":{"cpu_usage":0,"heap_size":4096}}})"},
      {"all-zero ostrel.agent leaves ostrel out", [](ECSEvent& e) { e.Ostrel->Agent->CPUUsage = 0; },
       R"({$A,$H})"},
      {"source_process is one flat object",
       [](ECSEvent& e) {
         e.Ostrel->SourceProcess->Process->Pid = 12;
         e.Ostrel->SourceProcess->Ostrel->GUID = "g-1";
       },
       R"({$A,$H,"ostrel":{"source_process":{"pid":12,"guid":"g-1"}}})"},
      {"32-bit floats keep their short form", [](ECSEvent& e) { e.Ostrel->Host->CPUUsage = 0.1F; },
       R"({$A,$H,"ostrel":{"host":{"cpu_usage":0.1}}})"},
      {"answers present but empty are omitted",
       [](ECSEvent& e) { e.DNS->Answers = std::make_unique<std::vector<DNSAnswerFields>>(); }, R"({$A,$H})"},
      {"answers, log, tags and timestamp in declaration order",
       [](ECSEvent& e) {
         e.DNS->Answers = std::make_unique<std::vector<DNSAnswerFields>>();
         e.DNS->Answers->push_back({"1.2.3.4", "a.example", "A", 60});
         e.Log->Origin->File->Line = 9;
         e.Timestamp = "2024-03-05T08:09:10.25Z";
         e.Tags = {"x"};
       },
       R"({"dns":{"answers":[{"data":"1.2.3.4","name":"a.example","type":"A","ttl":60}]},$A,)"
       R"("log":{"origin":{"file":{"line":9}}},$H,"@timestamp":"2024-03-05T08:09:10.25Z","tags":["x"]})"},
  };
  for (const auto& c : cases) {
    Event ev = pool_.Take();
    c.fill(*ev);
    EXPECT_EQ(Finish(ev), Expand(c.want)) << c.name;
  }
}

// A process-creation record as the process formatter fills it; also the benchmark's record.
TEST_F(RecordTest, ProcessCreationRecord) {
  Event ev = pool_.Take();
  ev->Timestamp = "2024-03-05T08:09:10.25Z";
  ev->Event->Action = "process-created";
  ev->Event->Kind = "event";
  ev->Event->Provider = "Microsoft-Windows-Kernel-Process";
  ev->Event->Category = {"process"};
  ev->Event->Type = {"start"};
  ev->Event->Code = 1;
  ev->Action->Name = "ProcessStart";
  ev->Action->ID = 1;
  ev->Process->Pid = 4242;
  ev->Process->Name = "cmd.exe";
  ev->Process->Executable = "C:\\Windows\\System32\\cmd.exe";
  ev->Process->CommandLine = "cmd.exe /c \"echo <hi>\"";
  ev->Process->Args = {"cmd.exe", "/c", "echo <hi>"};
  ev->Process->ArgsCount = 3;
  ev->Process->Start = "2024-03-05T08:09:10.25Z";
  ev->Process->Parent->Pid = 1000;
  ev->Process->Parent->Name = "explorer.exe";
  ev->Process->Hash->SHA256 = "ab12";
  ev->Ostrel->Process->GUID = "5f0c-guid";
  ev->Ostrel->Process->ParentGUID = "77aa-guid";
  ev->User->Name = "alice";
  EXPECT_EQ(
      Finish(ev),
      R"({"user":{"name":"alice"},"action":{"id":1,"name":"ProcessStart"},)"
      R"("event":{"action":"process-created","kind":"event","provider":"Microsoft-Windows-Kernel-Process",)"
      R"("category":["process"],"type":["start"],"code":1},)" +
          Defaults() +
          R"(,"process":{"hash":{"sha256":"ab12"},"parent":{"name":"explorer.exe","pid":1000},)"
          R"("command_line":"cmd.exe /c \"echo <hi>\"","executable":"C:\\Windows\\System32\\cmd.exe",)"
          R"("name":"cmd.exe","args":["cmd.exe","/c","echo <hi>"],"args_count":3,"pid":4242,)"
          R"("start":"2024-03-05T08:09:10.25Z"},"ostrel":{"process":{"guid":"5f0c-guid",)"
          R"("parent_guid":"77aa-guid"}},"@timestamp":"2024-03-05T08:09:10.25Z"})");
}

TEST_F(RecordTest, NonFiniteFloatFailsLogsAndReturnsTheRecord) {
  log::CaptureForTest capture;
  Event ev = pool_.Take();
  ECSEvent* rec = ev.get();
  ev->Ostrel->Host->CPUUsage = std::numeric_limits<float>::infinity();
  auto raw = ev.ToRawEvent();
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().Message(), "json: unsupported value: +Inf");
  const auto lines = capture.WithMessage("Error while marshalling event");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find(R"("level":"error","error":"json: unsupported value: +Inf")"), std::string::npos)
      << lines[0];
  EXPECT_EQ(pool_.Idle(), 1U);
  Event again = pool_.Take();
  EXPECT_EQ(again.get(), rec);
  EXPECT_EQ(again->Ostrel->Host->CPUUsage, 0);
}

TEST_F(RecordTest, FaultInPropertiesDropsThemAndStillDelivers) {
  log::CaptureForTest capture;
  std::string got;
  json::test::RunWithLargeStack([&] {
    Event ev = pool_.Take();
    ev->Event->Provider = "Microsoft-Windows-DNS-Client";
    ev->Event->Code = 3008;
    core::Value deep;
    for (int i = 0; i <= json::kMaxEncodeDepth; ++i) {
      core::Value::List wrap;
      wrap.push_back(std::move(deep));
      deep = core::Value(std::move(wrap));
    }
    ev->Action->Properties["QueryName"] = std::move(deep);
    ev->Action->Name = "query";
    got = Finish(ev);
  });
  EXPECT_EQ(got, Expand(R"({"action":{"name":"query"},"event":{"provider":"Microsoft-Windows-DNS-Client",)"
                        R"("code":3008},$A,$H})"));
  const auto lines = capture.WithMessage("panic during event marshalling, removing action properties");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find(R"("level":"error","Provider":"Microsoft-Windows-DNS-Client","Code":3008,)"),
            std::string::npos)
      << lines[0];
}

TEST_F(RecordTest, ReuseKeepsGroupsAttachedAndClearsValues) {
  Event ev = pool_.Take();
  ECSEvent* rec = ev.get();
  ev->Ostrel->Repeat = std::make_unique<RepeatFields>();
  ev->Ostrel->Repeat->Count = 3;
  ev->Process->Parent->Parent = std::make_unique<ProcessFields>();
  ev->Process->Parent->Parent->Pid = 1;
  ev->DNS->Answers = std::make_unique<std::vector<DNSAnswerFields>>(1);
  std::vector<DNSAnswerFields>* answers = ev->DNS->Answers.get();
  ev->Action->Properties["k"] = "v";
  ev->Process->Args = {"a", "b"};
  ev->Tags = {"t"};
  ev->Host->Hostname = "changed";
  ev->User->Target->Group->Name = "admins";
  ev->File->Size = 10;
  ev->Error = nullptr;  // a producer detaching a group of the shape
  // The defaults are applied when the record is reset, so a refreshed address list reaches it then.
  config::SetHostIPs({"192.168.1.9"});
  ASSERT_TRUE(Finish(ev).find(R"("repeat":{"count":3})") != std::string::npos);

  Event again = pool_.Take();
  ASSERT_EQ(again.get(), rec);
  ASSERT_NE(again->Ostrel->Repeat, nullptr);
  EXPECT_EQ(again->Ostrel->Repeat->Count, 0);
  ASSERT_NE(again->Process->Parent->Parent, nullptr);
  EXPECT_EQ(again->Process->Parent->Parent->Pid, 0);
  EXPECT_EQ(again->DNS->Answers.get(), answers) << "the reference keeps pointing";
  EXPECT_TRUE(answers->empty());
  EXPECT_TRUE(again->Action->Properties.empty());
  EXPECT_TRUE(again->Process->Args.empty());
  EXPECT_NE(again->Error, nullptr) << "the preallocated shape is restored";
  EXPECT_EQ(again->Host->IP.get(), config::HostIPs().get()) << "the refreshed list, shared";
  EXPECT_EQ(Finish(again), R"({"agent":{"id":"agent-1","version":")" + std::string(config::AgentVersion()) +
                               R"("},"host":{"os":{"type":")" + std::string(platform::OSType()) +
                               R"("},"hostname":"host-a","ip":["192.168.1.9"]}})");
}

TEST_F(RecordTest, EmptyHostValuesAreNotWritten) {
  config::SetHostname("");
  config::SetHostIPs({});
  Event ev = pool_.Take();
  EXPECT_EQ(Finish(ev), R"({"agent":{"id":"agent-1","version":")" + std::string(config::AgentVersion()) +
                            R"("},"host":{"os":{"type":")" + std::string(platform::OSType()) + R"("}}})");
}

TEST_F(RecordTest, DroppedHandleReturnsItsRecord) {
  ECSEvent* rec = nullptr;
  {
    Event ev = pool_.Take();
    rec = ev.get();
    ev->Process->Pid = 5;
  }
  Event again = pool_.Take();
  EXPECT_EQ(again.get(), rec);
  EXPECT_EQ(again->Process->Pid, 0);
  again.Reset();
  EXPECT_THROW((void)again->Process, std::logic_error);
}

TEST_F(RecordTest, LogEvent) {
  Event ev = NewLogEvent("disk \"full\"", log::Level::kWarn);
  ASSERT_FALSE(ev->Timestamp.empty());
  const std::string ts = ev->Timestamp;
  EXPECT_EQ(ts.back(), 'Z');
  EXPECT_EQ(Finish(ev),
            Expand(R"({"event":{"kind":"event","provider":"OSTREL-Endpoint","reason":"disk \"full\"",)"
                   R"("category":["host"]},$A,"log":{"level":"warn","logger":"OSTREL-Endpoint"},$H,)"
                   R"("@timestamp":")" +
                   ts + R"("})"));
}

}  // namespace
}  // namespace ostrel::agent::event::test
