#include "agent/collectors/etw/format_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/collectors/etw/providers/etw_provider.h"
#include "agent/collectors/etw/replay_support.h"
#include "agent/event/identity_fixture.h"
#include "core/value.h"
#include "etw/guid.h"
#include "json/json.h"
#include "platform/fake/etw/fake_etw.h"
#include "platform/fake/process_info_fake.h"
#include "platform/fake/thread_info_fake.h"

namespace ostrel::agent::collectors::etw {
namespace {

using core::Value;
using testing::Check;
using testing::Expectations;
using namespace std::chrono_literals;

// A catalogue entry reduced to its name and an optional formatter.
providers::ETWProvider StubProvider(std::string name, providers::eventFormatter format = {}) {
  providers::ETWProvider provider;
  provider.Name = std::move(name);
  provider.Formatter = std::move(format);
  return provider;
}

// 2024-03-05T08:09:10.25Z
const core::SystemTime kStamp =
    std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 8h + 9min + 10s + 250ms;

ostrel::etw::EventHeader Header(uint16_t id = 1) {
  ostrel::etw::EventHeader h;
  h.ID = id;
  h.Level = 4;
  h.TimeStamp = kStamp;
  h.ProviderID = *ostrel::etw::ParseGuid("22fb2cd6-0e7b-422b-a0c7-2fad1fd0e716");
  return h;
}

class FormatEventTest : public testing::RecordedEventsTest {
 protected:
  ProcessTrackerOptions TrackerOptions() override {
    ProcessTrackerOptions options;
    options.Now = [] { return kStamp; };
    return options;
  }

  // The decoded JSON of the record formatted from `properties`.
  Value Format(Properties properties, const ostrel::etw::EventHeader& header = Header(),
               const Provider& provider = StubProvider("Test-Provider")) {
    platform::fake::FakeEtw api;
    const ostrel::etw::Event event(header, nullptr, api, false);
    event::Event record = formatEvent(provider, event, std::move(properties), *tracker_);
    auto raw = record.ToRawEvent();
    if (!raw.ok()) {
      ADD_FAILURE() << raw.error().Message();
      return {};
    }
    Value decoded;
    if (core::Error err = json::Decode(raw->View(), decoded)) ADD_FAILURE() << err.Message();
    return decoded;
  }
};

TEST_F(FormatEventTest, HeaderFieldsAndAddedProperties) {
  const Value record = Format({{"Other", "x"}});
  Check(record, {{"@timestamp", R"("2024-03-05T08:09:10.25Z")"},
                 {"event.code", "1"},
                 {"event.provider", R"("Test-Provider")"},
                 {"action.id", "1"},
                 {"action.properties", R"({"Keywords":"0x0","Other":"x",)"
                                       R"("ProviderGuid":"{22FB2CD6-0E7B-422B-A0C7-2FAD1FD0E716}",)"
                                       R"("Severity":"INFO","SourceName":"Test-Provider"})"},
                 {"agent.id", R"("agent-1")"}});
}

TEST_F(FormatEventTest, ClassicKernelEventsAreKeyedByOpcode) {
  ostrel::etw::EventHeader header = Header(0);
  header.OpCode = 1;
  const auto provider =
      StubProvider("Kernel-Process", [](event::ECSEvent& ev) { ev.Event->Action = "process-start"; });
  Check(Format({}, header, provider), {{"event.code", "1"},
                                       {"action.id", "1"},
                                       {"event.action", R"("process-start")"},
                                       {"action.name", R"("process-start")"}});
}

TEST_F(FormatEventTest, SeverityNamesAndKeywords) {
  const std::pair<uint8_t, std::string> levels[] = {{0, "LOG_ALWAYS"}, {1, "CRITICAL"}, {2, "ERROR"},
                                                    {3, "WARNING"},    {4, "INFO"},     {5, "VERBOSE"},
                                                    {6, "UNKNOWN"},    {255, "UNKNOWN"}};
  for (const auto& [level, name] : levels) {
    ostrel::etw::EventHeader header = Header();
    header.Level = level;
    header.Keyword = 0x8000000000000010;
    Check(Format({}, header),
          {{"action.properties.Severity", "\"" + name + "\""},
           {"action.properties.Keywords", R"("0x8000000000000010")"}},
          std::to_string(level));
  }
}

TEST_F(FormatEventTest, AuditOutcomeFromKeywords) {
  const auto auditing = StubProvider("Microsoft-Windows-Security-Auditing");
  const struct {
    uint64_t keyword;
    const Provider* provider;
    Expectations want;
  } cases[] = {
      {0x8020000000000000,
       &auditing,
       {{"action.properties.EventType", R"("AUDIT_SUCCESS")"},
        {"action.properties.Keywords", R"("0x8020000000000000")"},
        {"action.properties.MessEventType", R"("0")"}}},
      {0x8010000000000000, &auditing, {{"action.properties.EventType", R"("AUDIT_FAILURE")"}}},
      {0x8030000000000000, &auditing, {{"action.properties.EventType", R"("AUDIT_SUCCESS")"}}},
      // Neither bit: the property the event carried was renamed, nothing takes its place.
      {0x8000000000000000,
       &auditing,
       {{"action.properties.EventType", ""}, {"action.properties.MessEventType", R"("0")"}}},
  };
  for (const auto& c : cases) {
    ostrel::etw::EventHeader header = Header(4624);
    header.Keyword = c.keyword;
    Check(Format({{"EventType", "0"}}, header, *c.provider), c.want, std::to_string(c.keyword));
  }
  ostrel::etw::EventHeader header = Header(4624);
  header.Keyword = 0x8020000000000000;
  Check(Format({}, header), {{"action.properties.EventType", ""}}, "another provider");
}

struct Case {
  std::string name;
  Properties properties;
  Expectations want;
  uint16_t id = 1;
};

TEST_F(FormatEventTest, PropertyFormatters) {
  const Case cases[] = {
      {"move text",
       {{"Message", "hello"}},
       {{"event.reason", R"("hello")"}, {"action.properties.Message", ""}}},
      {"move of a lone dash", {{"Message", "-"}}, {{"event.reason", ""}, {"action.properties.Message", ""}}},
      {"move of a number as text", {{"Message", Value(int64_t{42})}}, {{"event.reason", R"("42")"}}},
      {"move integer with a base prefix",
       {{"SourcePort", "0x1f"}},
       {{"source.port", "31"}, {"action.properties.SourcePort", ""}}},
      {"move integer that does not parse",
       {{"DestPort", "12a"}},
       {{"destination.port", ""}, {"action.properties.DestPort", ""}}},
      {"move unsigned",
       {{"fileLength", "4096"}},
       {{"file.size", "4096"}, {"action.properties.fileLength", ""}}},
      {"move thread", {{"ThreadID", "77"}}, {{"process.thread.id", "77"}}},
      {"move to the host name", {{"Hostname", "ws-01"}}, {{"host.hostname", R"("ws-01")"}}},
      {"known protocol",
       {{"Protocol", "6"}},
       {{"network.transport", R"("tcp")"}, {"action.properties.Protocol", ""}}},
      {"unknown protocol", {{"Protocol", "132"}}, {{"network.transport", R"("132")"}}},
      {"protocol as a number", {{"Protocol", Value(int64_t{17})}}, {{"network.transport", R"("udp")"}}},
      {"copy",
       {{"SubjectUserName", "alice"}, {"SubjectDomainName", "CONTOSO"}, {"SubjectUserSid", "S-1-5-21-7"}},
       {{"user.name", R"("alice")"},
        {"user.domain", R"("CONTOSO")"},
        {"user.id", R"("S-1-5-21-7")"},
        {"action.properties.SubjectUserName", R"("alice")"},
        {"action.properties.SubjectUserSid", R"("S-1-5-21-7")"}}},
      {"copy to the target user",
       {{"TargetUserName", "bob"}, {"TargetDomainName", "FABRIKAM"}, {"TargetSid", "S-1-5-21-9"}},
       {{"user.target", R"({"id":"S-1-5-21-9","name":"bob","domain":"FABRIKAM"})"},
        {"action.properties.TargetSid", R"("S-1-5-21-9")"}}},
      {"copy integer",
       {{"DestinationPort", "443"}},
       {{"destination.port", "443"}, {"action.properties.DestinationPort", R"("443")"}}},
      {"rename to a text",
       {{"Threat Name", "Trojan:Win32/X"}},
       {{"action.properties.Threat Name", ""}, {"action.properties.ThreatName", R"("Trojan:Win32/X")"}}},
      {"rename to a number",
       {{"bytesTotal", "0x10"}},
       {{"action.properties.bytesTotal", ""}, {"action.properties.BytesTotal", "16"}}},
      {"rename onto a name the event has",
       {{"Error Code", "0x5"}, {"ErrorCode", "old"}},
       {{"action.properties.ErrorCode", R"("0x5")"}, {"action.properties.Error Code", ""}}},
      {"rename of a lone dash",
       {{"Service File Name", "-"}},
       {{"action.properties.ServiceFileName", R"("")"}}},
      {"flag true",
       {{"SourceIsIpv6", "true"}},
       {{"network.type", R"("ipv6")"}, {"action.properties.SourceIsIpv6", R"("true")"}}},
      {"flag false", {{"SourceIsIpv6", "false"}}, {{"network.type", R"("ipv4")"}}},
      {"flag other", {{"SourceIsIpv6", "TRUE"}}, {{"network.type", ""}}},
      {"empty and null properties are dropped",
       {{"Empty", ""}, {"Nothing", nullptr}, {"Message", ""}, {"Other", "x"}},
       {{"action.properties.Empty", ""},
        {"action.properties.Nothing", ""},
        {"event.reason", ""},
        {"action.properties.Other", R"("x")"}}},
  };
  for (const Case& c : cases) Check(Format(c.properties, Header(c.id)), c.want, c.name);
}

TEST_F(FormatEventTest, UntrackedProcessFromItsCommandLine) {
  const Value record =
      Format({{"ProcessId", "1234"}, {"CommandLine", R"(C:\Tools\a.exe -x)"}, {"Empty", ""}});
  Check(record, {{"process", R"({"command_line":"C:\\Tools\\a.exe -x","executable":"C:\\Tools\\a.exe",)"
                             R"("name":"a.exe","args":["C:\\Tools\\a.exe","-x"],"pid":1234})"},
                 {"action.properties", R"({"Keywords":"0x0",)"
                                       R"("ProviderGuid":"{22FB2CD6-0E7B-422B-A0C7-2FAD1FD0E716}",)"
                                       R"("Severity":"INFO","SourceName":"Test-Provider"})"},
                 {"ostrel", ""}});
}

TEST_F(FormatEventTest, ProcessFields) {
  const Case cases[] = {
      {"a bare program name is no path",
       {{"ProcessId", "4"}, {"Image", "svchost.exe"}},
       {{"process.executable", ""}, {"process.name", ""}, {"action.properties.Image", R"("svchost.exe")"}}},
      {"kernel prefix removed",
       {{"NewProcessName", R"(\??\C:\Windows\System32\cmd.exe)"}},
       {{"process.executable", R"("C:\\Windows\\System32\\cmd.exe")"}, {"process.name", R"("cmd.exe")"}}},
      {"executable from a quoted program name",
       {{"CommandLine", R"("C:\Program Files\App\app.exe" --run "a b")"}},
       {{"process.args", R"(["C:\\Program Files\\App\\app.exe","--run","a b"])"},
        {"process.executable", R"("C:\\Program Files\\App\\app.exe")"},
        {"process.name", R"("app.exe")"}}},
      {"command line without a path",
       {{"CommandLine", "notepad.exe x.txt"}},
       {{"process.args", R"(["notepad.exe","x.txt"])"}, {"process.executable", ""}, {"process.name", ""}}},
      {"the event's name is kept",
       {{"Image", R"(C:\Windows\a.exe)"}, {"ImageFileName", "A.EXE"}},
       {{"process.name", R"("A.EXE")"}}},
      {"parent",
       {{"ParentProcessName", R"(C:\Windows\explorer.exe)"},
        {"ParentCommandLine", R"(C:\Windows\explorer.exe /n)"},
        {"ParentProcessId", "0x20"}},
       {{"process.parent",
         R"({"command_line":"C:\\Windows\\explorer.exe /n","executable":"C:\\Windows\\explorer.exe",)"
         R"("name":"explorer.exe","args":["C:\\Windows\\explorer.exe","/n"],"pid":32})"}}},
  };
  for (const Case& c : cases) Check(Format(c.properties), c.want, c.name);
}

TEST_F(FormatEventTest, ProcessFieldsOfEveryProcessGroup) {
  const auto provider = StubProvider("Test-Provider", [](event::ECSEvent& ev) {
    ev.Ostrel->SourceProcess->Process->CommandLine = R"("C:\s\src.exe" -a)";
    ev.Ostrel->SourceProcess->Process->Parent->Executable = R"(\??\C:\s\srcparent.exe)";
    ev.Ostrel->TargetProcess->Process->Executable = "tgt.exe";
    ev.Ostrel->TargetProcess->Process->Parent->CommandLine = R"(C:\t\tp.exe)";
  });
  Check(
      Format({}, Header(), provider),
      {{"ostrel.source_process", R"({"parent":{"executable":"C:\\s\\srcparent.exe","name":"srcparent.exe"},)"
                                 R"("command_line":"\"C:\\s\\src.exe\" -a","executable":"C:\\s\\src.exe",)"
                                 R"("name":"src.exe","args":["C:\\s\\src.exe","-a"]})"},
       {"ostrel.target_process", R"({"parent":{"command_line":"C:\\t\\tp.exe","executable":"C:\\t\\tp.exe",)"
                                 R"("name":"tp.exe","args":["C:\\t\\tp.exe"]}})"}});
}

TEST_F(FormatEventTest, Hashes) {
  const std::string all = "SHA1=AB,MD5=CD,SHA256=EF,IMPHASH=12";
  const Case cases[] = {
      {"image load hashes the module",
       {{"Hashes", all}},
       {{"dll.hash", R"({"md5":"cd","sha1":"ab","sha256":"ef","imphash":"12"})"},
        {"process.hash", ""},
        {"action.properties.Hashes", "\"" + all + "\""}},
       7},
      {"other events hash the process image",
       {{"Hashes", all}},
       {{"process.hash", R"({"md5":"cd","sha1":"ab","sha256":"ef","imphash":"12"})"}, {"dll", ""}},
       1},
      {"only exact names and name=value pieces",
       {{"Hashes", "sha1=AB,MD5=CD=EF,SHA256=Ff, IMPHASH=12,,SHA1"}},
       {{"process.hash", R"({"sha256":"ff"})"}}},
      {"Hash stands in for Hashes",
       {{"Hash", "MD5=AA"}},
       {{"process.hash.md5", R"("aa")"},
        {"action.properties.Hashes", R"("MD5=AA")"},
        {"action.properties.Hash", R"("MD5=AA")"}}},
      {"Hashes wins over Hash",
       {{"Hash", "MD5=AA"}, {"Hashes", "MD5=BB"}},
       {{"process.hash.md5", R"("bb")"}}},
      {"Hashes that is not a text", {{"Hashes", Value(int64_t{5})}}, {{"process.hash", ""}}},
  };
  for (const Case& c : cases) Check(Format(c.properties, Header(c.id)), c.want, c.name);
}

TEST_F(FormatEventTest, AddressesAndURL) {
  const Case cases[] = {
      {"source from IpAddress",
       {{"IpAddress", "::ffff:10.1.2.3"}},
       {{"source", R"({"address":"10.1.2.3","ip":"10.1.2.3"})"},
        {"action.properties.IpAddress", R"("::ffff:10.1.2.3")"}}},
      {"IpAddress in IPv6", {{"IpAddress", "2001:DB8:0:0::1"}}, {{"source.ip", R"("2001:db8::1")"}}},
      {"IpAddress that is not an address", {{"IpAddress", "-"}}, {{"source", ""}}},
      {"the event's source address wins",
       {{"SourceAddress", "192.0.2.1"}, {"IpAddress", "10.0.0.1"}},
       {{"source", R"({"address":"192.0.2.1","ip":"192.0.2.1"})"}}},
      {"source domain",
       {{"SourceHostname", "host.example"}},
       {{"source", R"({"domain":"host.example","size_in_char":12})"}}},
      {"destination address from the IP",
       {{"DestinationIp", "2001:db8::1"}, {"DestinationPort", "443"}},
       {{"destination", R"({"address":"2001:db8::1","ip":"2001:db8::1","port":443})"}}},
      {"destination address from the domain",
       {{"DestAddress", "192.0.2.9"}, {"DestinationHostname", "db.example"}},
       {{"destination.address", R"("db.example")"}, {"destination.size_in_char", "10"}}},
      {"absolute URL",
       {{"url", "https://files.example.com:8443/a/b?x=1"}},
       {{"url", R"({"domain":"files.example.com","original":"https://files.example.com:8443/a/b?x=1",)"
                R"("path":"/a/b","scheme":"https","port":8443})"},
        // Addresses are derived before the URL is read: the URL's host gives no address.
        {"destination", R"({"domain":"files.example.com","size_in_char":17})"},
        {"action.properties.url", ""}}},
      {"URL without a port",
       {{"RemoteName", "http://[2001:db8::1]/share"}},
       {{"url.domain", R"("[2001:db8::1]")"},
        {"url.port", ""},
        {"destination.domain", R"("[2001:db8::1]")"}}},
      {"relative reference",
       {{"RemoteName", "a/b"}, {"DestinationHostname", "db.example"}},
       {{"url", R"({"original":"a/b"})"}, {"destination.domain", R"("db.example")"}}},
  };
  for (const Case& c : cases) Check(Format(c.properties), c.want, c.name);

  const auto dns =
      StubProvider("Test-Provider", [](event::ECSEvent& ev) { ev.DNS->Question->Name = "example.org"; });
  Check(Format({}, Header(), dns), {{"dns.question", R"({"name":"example.org","size_in_char":11})"}});
}

TEST_F(FormatEventTest, FileAndRegistry) {
  const Case cases[] = {
      {"drive path",
       {{"TargetFilename", R"(C:\Users\x\a.tar.gz)"}},
       {{"file", R"({"name":"a.tar.gz","directory":"C:\\Users\\x\\","drive_letter":"C",)"
                 R"("path":"C:\\Users\\x\\a.tar.gz","extension":"gz"})"},
        {"action.properties.TargetFilename", R"("C:\\Users\\x\\a.tar.gz")"}}},
      {"share path without extension",
       {{"LocalName", R"(\\srv\share\README)"}},
       {{"file", R"({"name":"README","directory":"\\\\srv\\share\\","drive_letter":"\\\\srv\\share",)"
                 R"("path":"\\\\srv\\share\\README"})"}}},
      {"name only",
       {{"TargetFilename", "notes.txt"}},
       {{"file.name", R"("notes.txt")"}, {"file.directory", ""}, {"file.extension", R"("txt")"}}},
      {"kernel device path",
       {{"TargetFilename", R"(\Device\HarddiskVolume3\a.)"}},
       {{"file.drive_letter", ""}, {"file.extension", ""}, {"file.name", R"("a.")"}}},
      {"creation time rewritten",
       {{"CreationUtcTime", "2024-03-05 08:09:10.250"}},
       {{"file.created", R"("2024-03-05T08:09:10.25Z")"}}},
      {"creation time already in event form",
       {{"CreationUtcTime", "2024-03-05T08:09:10.25Z"}},
       {{"file.created", R"("2024-03-05T08:09:10.25Z")"}}},
      {"registry path split",
       {{"TargetObject", R"(HKLM\SOFTWARE\Vendor\Run\Entry)"}, {"Details", "DWORD (0x00000001)"}},
       {{"registry",
         R"j({"data":{"strings":"DWORD (0x00000001)"},"hive":"HKLM","key":"SOFTWARE\\Vendor\\Run",)j"
         R"("path":"HKLM\\SOFTWARE\\Vendor\\Run\\Entry","value":"Entry"})"}}},
      {"registry path of two parts",
       {{"TargetObject", R"(HKLM\SOFTWARE)"}},
       {{"registry", R"({"path":"HKLM\\SOFTWARE"})"}}},
  };
  for (const Case& c : cases) Check(Format(c.properties), c.want, c.name);

  const auto mtime =
      StubProvider("Test-Provider", [](event::ECSEvent& ev) { ev.File->MTime = "2024-12-31 23:59:59.000"; });
  Check(Format({}, Header(), mtime), {{"file.mtime", R"("2024-12-31T23:59:59Z")"}});
}

TEST_F(FormatEventTest, User) {
  const Case cases[] = {
      {"domain and name in the id",
       {{"UserID", R"(CONTOSO\alice)"}},
       {{"user", R"({"name":"alice","domain":"CONTOSO"})"}}},
      {"a SID in lower case stays an id", {{"UserSID", "s-1-5-18"}}, {{"user", R"({"id":"s-1-5-18"})"}}},
      {"a name with leading backslashes",
       {{"User", R"(\\CONTOSO\bob)"}},
       {{"user", R"({"name":"bob","domain":"CONTOSO"})"},
        {"action.properties.User", R"("\\\\CONTOSO\\bob")"}}},
      {"a name of three parts", {{"User", R"(a\b\c)"}}, {{"user", R"({"name":"a\\b\\c"})"}}},
      {"Domain property fills an empty domain",
       {{"SubjectUserName", "alice"}, {"Domain", "CORP"}},
       {{"user", R"({"name":"alice","domain":"CORP"})"}, {"action.properties.Domain", ""}}},
      {"Domain property left when the domain is known",
       {{"SubjectUserName", "alice"}, {"SubjectDomainName", "CONTOSO"}, {"Domain", "CORP"}},
       {{"user.domain", R"("CONTOSO")"}, {"action.properties.Domain", R"("CORP")"}}},
  };
  for (const Case& c : cases) Check(Format(c.properties), c.want, c.name);
}

TEST_F(FormatEventTest, ProviderFormatRunsBetweenMappingAndPostProcessing) {
  bool sawMapping = false;
  const auto provider = StubProvider("Test-Provider", [&](event::ECSEvent& ev) {
    sawMapping = ev.Process->Pid == 1234 && ev.Action->Properties.count("ProcessId") == 0 &&
                 ev.Action->Properties.count("Severity") == 0;
    ev.Event->Code = 42;
    ev.Event->Action = "custom-action";
    ev.Process->CommandLine = R"(C:\x\y.exe --z)";
    ev.Registry.reset();  // a formatter may leave a group detached
  });
  const Value record = Format({{"ProcessId", "1234"}, {"TargetObject", R"(HKCU\a\b)"}}, Header(5), provider);
  EXPECT_TRUE(sawMapping);
  Check(record, {{"event.code", "42"},
                 {"action.id", "42"},
                 {"action.name", R"("custom-action")"},
                 {"process.args", R"(["C:\\x\\y.exe","--z"])"},
                 {"process.name", R"("y.exe")"},
                 {"registry", ""}});
}

TEST_F(FormatEventTest, ProcessFromThreadWhenTheEventNamesNone) {
  processes_->Add({.pid = 500,
                   .ppid = 4,
                   .executable = R"(C:\Windows\notepad.exe)",
                   .commandLine = R"(notepad.exe C:\a.txt)",
                   .createTimeMillis = 1'700'000'000'000});
  threads_->Add(77, 500);
  ostrel::etw::EventHeader header = Header();
  header.ThreadID = 77;
  const Value record = Format({}, header);
  const auto tracked = tracker_->GetProcessInfo(500, true);
  ASSERT_TRUE(tracked.has_value());
  Check(record, {{"process", R"({"thread":{"id":77},"command_line":"notepad.exe C:\\a.txt",)"
                             R"("executable":"C:\\Windows\\notepad.exe","name":"notepad.exe",)"
                             R"("args":["notepad.exe","C:\\a.txt"],"pid":500})"},
                 {"ostrel.process.guid", "\"" + tracked->GUID + "\""}});

  header.ThreadID = 78;  // unknown thread
  Check(Format({}, header), {{"process", ""}, {"ostrel", ""}}, "unknown thread");
}

TEST_F(FormatEventTest, EnrichmentOfATrackedProcess) {
  ProcessInfo info;
  info.PID = 600;
  info.CommandLine = R"(C:\Tools\t.exe run)";
  info.Executable = R"(C:\Tools\t.exe)";
  const std::string guid = tracker_->RegisterNewProcess(info, "2024-01-01T00:00:00Z").GUID;
  ostrel::etw::EventHeader header = Header();
  header.ThreadID = 88;
  const std::string quotedGUID = "\"" + guid + "\"";

  const Case cases[] = {
      {"fields from the tracker",
       {{"ProcessId", "600"}},
       {{"process",
         R"({"thread":{"id":88},"command_line":"C:\\Tools\\t.exe run","executable":"C:\\Tools\\t.exe",)"
         R"("name":"t.exe","args":["C:\\Tools\\t.exe","run"],"pid":600})"},
        {"ostrel.process.guid", quotedGUID}}},
      {"the event's command line and path stay",
       {{"ProcessId", "600"}, {"CommandLine", R"(C:\Other\o.exe x)"}, {"Image", R"(C:\Other\o.exe)"}},
       {{"process.command_line", R"("C:\\Other\\o.exe x")"},
        {"process.executable", R"("C:\\Other\\o.exe")"},
        {"ostrel.process.guid", quotedGUID}}},
      {"a bare name gives way to the tracked path",
       {{"ProcessId", "600"}, {"Image", "t.exe"}},
       {{"process.executable", R"("C:\\Tools\\t.exe")"}}},
      {"unknown process", {{"ProcessId", "601"}}, {{"process", R"({"pid":601})"}, {"ostrel", ""}}},
  };
  for (const Case& c : cases) Check(Format(c.properties, header), c.want, c.name);

  // Providers whose events name their processes themselves are not enriched.
  threads_->Add(88, 600);
  for (const char* name :
       {"LsaSrv", "Microsoft-Windows-Security-Auditing", "Microsoft-Windows-Sysmon", "Kernel-Process"}) {
    Check(Format({{"ProcessId", "600"}}, header, StubProvider(name)),
          {{"process", R"({"pid":600})"}, {"ostrel", ""}}, name);
    Check(Format({}, header, StubProvider(name)), {{"process", ""}, {"ostrel", ""}}, name);
  }
}

}  // namespace
}  // namespace ostrel::agent::collectors::etw
