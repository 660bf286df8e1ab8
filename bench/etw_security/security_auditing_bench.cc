// Security-log records per second through the security session's record (header filter, property
// filter, generic formatting with the provider's formatter) and serialisation, against serialising
// the same records already formatted (the reference), in the same run.
//
// The mix is the audit events the recordings hold most (recorded on lab hosts, or written from the
// provider manifest where the recordings have none): a permitted connection, handle requests and
// closes, a registry and a file access, a logon, a sensitive privilege use, a privileged object
// operation, a process creation and a group member added. Every one of them is kept: a dropped
// event costs only its filters and would flatter the figure. The handles' process is tracked, so the handle
// filter's look-up is a cache hit that decodes the tracked entry.
//
// BM_GenericFormatAndSerialise runs the same records through a record of the same name without
// filters and formatter: the difference is the provider's own work. BM_CopyProperties is the copy of
// the decoded map each handled event starts from; it stands for the decoding (measured by
// etw_decode_bench) and is included in both.
//
//   scripts/bench.sh security_auditing_bench   (items_per_second = records/s; the ratio counter is
//                                                records/s against serialising alone, measured
//                                                batch by batch in the same iterations)

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/collectors/etw/format_event.h"
#include "agent/collectors/etw/providers/etw_provider.h"
#include "agent/collectors/etw/providers/security_auditing.h"
#include "common/etw_records.h"
#include "etw/guid.h"
#include "platform/fake/etw/fake_etw.h"
#include "platform/fake/process_info_fake.h"
#include "platform/fake/thread_info_fake.h"

namespace {

using ostrel::agent::collectors::ProcessTracker;
using ostrel::agent::collectors::etw::formatEvent;
using ostrel::agent::collectors::etw::Properties;
using ostrel::agent::collectors::etw::Provider;

struct Sample {
  ostrel::etw::EventHeader header;
  Properties properties;
};

constexpr uint32_t kHeaderProcess = 4;

struct Fixture {
  ostrel::platform::fake::FakeEtw api;
  std::unique_ptr<ProcessTracker> tracker;
  std::shared_ptr<const Provider> provider;
  // The same name without the filters and formatter: what the generic formatting costs alone.
  std::shared_ptr<const Provider> bare;
  std::vector<Sample> samples;

  Fixture() {
    tracker = NewBenchTracker();
    ostrel::agent::collectors::ProcessInfo system;
    system.PID = kHeaderProcess;
    system.Executable = R"(C:\Windows\System32\ntoskrnl.exe)";
    tracker->RegisterNewProcess(system, "2020-10-13T04:00:00Z");
    provider = ostrel::agent::collectors::etw::providers::NewSecurityAuditingProvider(tracker.get());
    auto plain = std::make_shared<ostrel::agent::collectors::etw::providers::ETWProvider>();
    plain->Name = provider->GetName();
    bare = plain;

    const Properties subject = {{"SubjectDomainName", "THESHIRE"},
                                {"SubjectLogonId", "0x3e7"},
                                {"SubjectUserName", "WORKSTATION6$"},
                                {"SubjectUserSid", "S-1-5-18"}};
    auto with = [&](Properties p) {
      p.insert(subject.begin(), subject.end());
      return p;
    };
    add(5156, {{"Application", R"(\device\harddiskvolume2\windowsazure\guestagent\waappagent.exe)"},
               {"DestAddress", "168.63.129.16"},
               {"DestPort", "80"},
               {"Direction", "%%14593"},
               {"FilterRTID", "68867"},
               {"LayerName", "%%14611"},
               {"LayerRTID", "48"},
               {"ProcessId", "3544"},
               {"Protocol", "6"},
               {"RemoteMachineID", "S-1-0-0"},
               {"RemoteUserID", "S-1-0-0"},
               {"SourceAddress", "172.18.39.6"},
               {"SourcePort", "62312"}});
    add(4656, with({{"AccessList", "%%4432\r\n\t\t\t\t"},
                    {"AccessMask", "0x1"},
                    {"AccessReason", "-"},
                    {"HandleId", "0x440"},
                    {"ObjectName", R"(\REGISTRY\MACHINE\SYSTEM\ControlSet001\Control\Lsa)"},
                    {"ObjectServer", "Security"},
                    {"ObjectType", "Key"},
                    {"PrivilegeList", "-"},
                    {"ProcessId", "0x834"},
                    {"ProcessName", R"(C:\Windows\System32\svchost.exe)"},
                    {"ResourceAttributes", "-"},
                    {"RestrictedSidCount", "0"},
                    {"TransactionId", "{00000000-0000-0000-0000-000000000000}"}}));
    add(4658, with({{"HandleId", "0x9fc"},
                    {"ObjectServer", "Security"},
                    {"ProcessId", "0x834"},
                    {"ProcessName", R"(C:\Windows\System32\svchost.exe)"}}));
    add(4663, with({{"AccessList", "%%4432\r\n\t\t\t\t"},
                    {"AccessMask", "0x1"},
                    {"HandleId", "0x440"},
                    {"ObjectName", R"(\REGISTRY\MACHINE\SYSTEM\ControlSet001\Control\Lsa)"},
                    {"ObjectServer", "Security"},
                    {"ObjectType", "Key"},
                    {"ProcessId", "0x834"},
                    {"ProcessName", R"(C:\Windows\System32\svchost.exe)"},
                    {"ResourceAttributes", "-"}}));
    add(4663, with({{"AccessList", "%%4416\r\n\t\t\t\t"},
                    {"AccessMask", "0x1"},
                    {"HandleId", "0x2f8"},
                    {"ObjectName", R"(C:\Users\alice\Documents\passwords.xlsx)"},
                    {"ObjectServer", "Security"},
                    {"ObjectType", "File"},
                    {"ProcessId", "0x1a2c"},
                    {"ProcessName", R"(C:\Windows\explorer.exe)"},
                    {"ResourceAttributes", "S:AI"}}));
    add(4624, {{"AuthenticationPackageName", "Kerberos"},
               {"ElevatedToken", "%%1842"},
               {"ImpersonationLevel", "%%1833"},
               {"IpAddress", "::1"},
               {"IpPort", "49397"},
               {"KeyLength", "0"},
               {"LmPackageName", "-"},
               {"LogonGuid", "{e47dc43d-b81d-c7e5-4703-edf79a82e62b}"},
               {"LogonProcessName", "Kerberos"},
               {"LogonType", "3"},
               {"ProcessId", "0x0"},
               {"ProcessName", "-"},
               {"SubjectDomainName", "-"},
               {"SubjectLogonId", "0x0"},
               {"SubjectUserName", "-"},
               {"SubjectUserSid", "S-1-0-0"},
               {"TargetDomainName", "THESHIRE.LOCAL"},
               {"TargetLogonId", "0x3b2e4c"},
               {"TargetUserName", "MORDORDC$"},
               {"TargetUserSid", "S-1-5-18"},
               {"VirtualAccount", "%%1843"},
               {"WorkstationName", "-"}});
    add(4673, with({{"ObjectServer", "Security"},
                    {"PrivilegeList", "SeTcbPrivilege"},
                    {"ProcessId", "0x2374"},
                    {"ProcessName", R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)"},
                    {"Service", "-"}}));
    add(4674, with({{"AccessMask", "%%1537\r\n\t\t\t\t%%1538\r\n\t\t\t\t%%1539"},
                    {"HandleId", "0x0"},
                    {"ObjectName", R"(\Device\ConDrv)"},
                    {"ObjectServer", "Security"},
                    {"ObjectType", "File"},
                    {"PrivilegeList", "SeTakeOwnershipPrivilege"},
                    {"ProcessId", "0xc4c"},
                    {"ProcessName", R"(C:\Windows\System32\whoami.exe)"}}));
    add(4688, with({{"CommandLine", R"(C:\windows\system32\wbem\wmiprvse.exe -secured -Embedding)"},
                    {"MandatoryLabel", "S-1-16-16384"},
                    {"NewProcessId", "0x988"},
                    {"NewProcessName", R"(C:\Windows\System32\wbem\WmiPrvSE.exe)"},
                    {"ParentProcessName", R"(C:\Windows\System32\svchost.exe)"},
                    {"ProcessId", "0x3a8"},
                    {"TargetDomainName", "-"},
                    {"TargetLogonId", "0x0"},
                    {"TargetUserName", "-"},
                    {"TargetUserSid", "S-1-0-0"},
                    {"TokenElevationType", "%%1936"}}));
    add(4732, with({{"MemberName", "-"},
                    {"MemberSid", "S-1-5-21-1004336348-1177238915-682003330-1108"},
                    {"PrivilegeList", "-"},
                    {"TargetDomainName", "Builtin"},
                    {"TargetSid", "S-1-5-32-544"},
                    {"TargetUserName", "Administrators"}}));
  }

  void add(uint16_t id, Properties properties) {
    Sample s;
    s.header.ID = id;
    s.header.Level = 0;
    s.header.Channel = 10;
    s.header.Keyword = 0x8020000000000000;
    s.header.ProcessID = kHeaderProcess;
    s.header.ThreadID = 5556;
    s.header.TimeStamp = std::chrono::system_clock::now();
    s.header.ProviderID = *ostrel::etw::ParseGuid("54849625-5478-4994-a5ba-3e3b0328c30d");
    s.properties = std::move(properties);
    samples.push_back(std::move(s));
  }

  // What the session's processing thread does with one event, up to the aggregator.
  std::optional<ostrel::agent::event::Event> handle(const Sample& s, const Provider& p) {
    if (!p.ValidateHeader(s.header)) return std::nullopt;
    const ostrel::etw::Event event(s.header, nullptr, api, true);
    Properties properties = s.properties;
    if (!p.ValidateProperties(event, properties)) return std::nullopt;
    return formatEvent(p, event, std::move(properties), *tracker);
  }
  std::optional<ostrel::agent::event::Event> handle(const Sample& s) { return handle(s, *provider); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Records are handled in small batches, so that the reference can format its records untimed right
// before serialising them, while they are still in the processor's caches; each case reports the
// processor time of its timed part (manual time).
constexpr size_t kBatch = 8;

// Each iteration also runs the reference on the next batch (formatted untimed, serialised timed), so
// that the counter ratio compares both under the same load: the machines are shared, and two cases
// run one after the other can meet very different neighbours. ratio = records/s of this case over
// records/s of serialising alone.
void filterFormatAndSerialise(benchmark::State& state, bool bare) {
  Fixture& f = fixture();
  const Provider& provider = bare ? *f.bare : *f.provider;
  size_t next = 0;
  double handled = 0, serialised = 0;
  std::vector<ostrel::agent::event::Event> records(kBatch);
  for (auto _ : state) {
    const double start = ThreadSeconds();
    for (size_t i = 0; i < kBatch; ++i) {
      auto record = f.handle(f.samples[next++ % f.samples.size()], provider);
      if (!record) {
        state.SkipWithError("a sample was dropped");
        return;
      }
      auto raw = record->ToRawEvent();
      benchmark::DoNotOptimize(raw);
    }
    const double elapsed = ThreadSeconds() - start;
    state.SetIterationTime(elapsed);
    handled += elapsed;

    for (size_t i = 0; i < kBatch; ++i)
      records[i] = std::move(*f.handle(f.samples[(next + i) % f.samples.size()]));
    const double referenceStart = ThreadSeconds();
    SerialiseAll(records);
    serialised += ThreadSeconds() - referenceStart;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  if (handled > 0) state.counters["ratio"] = serialised / handled;
}

void BM_FilterFormatAndSerialise(benchmark::State& state) { filterFormatAndSerialise(state, false); }
BENCHMARK(BM_FilterFormatAndSerialise)->UseManualTime();

// The generic formatting and serialisation alone (no filters, no provider formatter): the share of
// the provider's own work in BM_FilterFormatAndSerialise.
void BM_GenericFormatAndSerialise(benchmark::State& state) { filterFormatAndSerialise(state, true); }
BENCHMARK(BM_GenericFormatAndSerialise)->UseManualTime();

// The reference: the same records filtered and formatted untimed, then serialised, timed.
void BM_SerialiseFormatted(benchmark::State& state) {
  Fixture& f = fixture();
  size_t next = 0;
  std::vector<ostrel::agent::event::Event> records(kBatch);
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i)
      records[i] = std::move(*f.handle(f.samples[next++ % f.samples.size()]));
    const double start = ThreadSeconds();
    SerialiseAll(records);
    state.SetIterationTime(ThreadSeconds() - start);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_SerialiseFormatted)->UseManualTime();

// What BM_FilterFormatAndSerialise spends on copying the decoded maps.
void BM_CopyProperties(benchmark::State& state) { TimeCopyProperties(state, fixture().samples, kBatch); }
BENCHMARK(BM_CopyProperties)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
