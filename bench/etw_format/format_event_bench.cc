// Records per second through the generic formatting and serialisation of decoded property maps,
// against serialising the same records already formatted (the reference), in the same run. The
// mix: a kernel process start, a Sysmon process creation, network connection and registry value,
// a logon audit, and a kernel file event whose process comes from its thread. Processes are
// tracked (cache hits), as they are for every process started while the agent runs.
//
// BM_CopyProperties is the copy of the decoded map each formatted event starts from; it stands for
// the decoding, which is measured by etw_decode_bench, and is included in BM_FormatAndSerialise.
// BM_FilterFormatAndSerialiseAgainstSerialiseAlone takes both measurements in one loop and reports
// their ratio, which the machine's load then moves much less.
//
//   build-release/bin/format_event_bench   (items_per_second = records/s; allocs_per_record counts
//                                           the heap allocations per record, copy included)

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/collectors/etw/format_event.h"
#include "agent/collectors/etw/providers/etw_provider.h"
#include "common/alloc_counter.h"
#include "common/etw_records.h"
#include "etw/guid.h"
#include "platform/fake/etw/fake_etw.h"
#include "platform/fake/process_info_fake.h"
#include "platform/fake/thread_info_fake.h"

namespace {

using ostrel::agent::collectors::ProcessTracker;
using ostrel::agent::collectors::etw::formatEvent;
using ostrel::agent::collectors::etw::Properties;
using ostrel::agent::collectors::etw::providers::ETWProvider;

struct Sample {
  std::unique_ptr<ETWProvider> provider;  // a name, no hooks
  ostrel::etw::EventHeader header;
  Properties properties;
};

struct Fixture {
  ostrel::platform::fake::FakeEtw api;
  std::shared_ptr<ostrel::platform::fake::FakeThreadInfo> threads =
      std::make_shared<ostrel::platform::fake::FakeThreadInfo>();
  std::unique_ptr<ProcessTracker> tracker;
  std::vector<Sample> samples;

  Fixture() {
    tracker = NewBenchTracker(std::make_shared<ostrel::platform::fake::FakeProcessInfo>(), threads);
    for (int pid : {1000, 2000, 3000}) {
      ostrel::agent::collectors::ProcessInfo info;
      info.PID = pid;
      info.CommandLine = R"("C:\Program Files\App\app.exe" --service --id=)" + std::to_string(pid);
      info.Executable = R"(C:\Program Files\App\app.exe)";
      tracker->RegisterNewProcess(info, "2024-03-05T08:00:00Z");
    }
    threads->Add(3004, 3000);

    add("Kernel-Process", 0, 1, 3004,
        {{"ProcessID", "0x1a2c"},
         {"CreateTime", "2024-03-05T08:09:10.2500000Z"},
         {"ParentProcessID", "0x3e8"},
         {"SessionID", "1"},
         {"Flags", "0"},
         {"ImageName", R"(\Device\HarddiskVolume3\Windows\System32\cmd.exe)"},
         {"ImageChecksum", "0x5e0e1"},
         {"TimeDateStamp", "0x6c1d2f3a"},
         {"PackageFullName", ""},
         {"PackageRelativeAppId", ""}});
    add("Microsoft-Windows-Sysmon", 1, 0, 3004,
        {{"RuleName", "-"},
         {"UtcTime", "2024-03-05 08:09:10.250"},
         {"ProcessGuid", "{3f1d8a2c-5e6b-65e7-2a01-000000001c00}"},
         {"ProcessId", "6700"},
         {"Image", R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)"},
         {"FileVersion", "10.0.19041.3996 (WinBuild.160101.0800)"},
         {"Description", "Windows PowerShell"},
         {"Product", "Microsoft® Windows® Operating System"},
         {"Company", "Microsoft Corporation"},
         {"OriginalFileName", "PowerShell.EXE"},
         {"CommandLine",
          R"(powershell.exe -NoProfile -ExecutionPolicy Bypass -File "C:\Scripts\job one.ps1")"},
         {"CurrentDirectory", R"(C:\Scripts\)"},
         {"User", R"(CONTOSO\alice)"},
         {"LogonGuid", "{3f1d8a2c-5e6b-65e7-2a01-0000000a1b2c}"},
         {"LogonId", "0xa1b2c"},
         {"TerminalSessionId", "1"},
         {"IntegrityLevel", "High"},
         {"Hashes",
          "SHA1=04C5D2B4DA9A0F3FA8A45702D4256CEE42D8C48D,MD5=097CE5761C89434367598B34FE32893B,"
          "SHA256=9F914D42706FE215501044ACD85A32D58AAEF1419D404FDDFA5D3B48F66CCD9F,"
          "IMPHASH=7C955A0ABC747F57CCC4324480737EF7"},
         {"ParentProcessGuid", "{3f1d8a2c-5e6b-65e7-2901-000000001c00}"},
         {"ParentProcessId", "1000"},
         {"ParentImage", R"(C:\Windows\explorer.exe)"},
         {"ParentCommandLine", R"(C:\Windows\Explorer.EXE)"},
         {"ParentUser", R"(CONTOSO\alice)"}});
    add("Microsoft-Windows-Sysmon", 3, 0, 3004,
        {{"RuleName", "-"},
         {"UtcTime", "2024-03-05 08:09:11.003"},
         {"ProcessGuid", "{3f1d8a2c-5e6b-65e7-2a01-000000001c00}"},
         {"ProcessId", "6700"},
         {"Image", R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)"},
         {"User", R"(CONTOSO\alice)"},
         {"Protocol", "tcp"},
         {"Initiated", "true"},
         {"SourceIsIpv6", "false"},
         {"SourceIp", "10.0.0.5"},
         {"SourceHostname", "ws-01.contoso.local"},
         {"SourcePort", "49832"},
         {"SourcePortName", "-"},
         {"DestinationIsIpv6", "false"},
         {"DestinationIp", "93.184.216.34"},
         {"DestinationHostname", "example.com"},
         {"DestinationPort", "443"},
         {"DestinationPortName", "https"}});
    add("Microsoft-Windows-Sysmon", 13, 0, 3004,
        {{"RuleName", "T1060,RunKey"},
         {"EventType", "SetValue"},
         {"UtcTime", "2024-03-05 08:09:12.480"},
         {"ProcessGuid", "{3f1d8a2c-5e6b-65e7-2a01-000000001c00}"},
         {"ProcessId", "6700"},
         {"Image", R"(C:\Windows\System32\reg.exe)"},
         {"TargetObject", R"(HKU\S-1-5-21-1-2-3-1001\Software\Microsoft\Windows\CurrentVersion\Run\Updater)"},
         {"Details", R"(C:\Users\alice\AppData\Local\Temp\upd.exe)"},
         {"User", R"(CONTOSO\alice)"}});
    add("Microsoft-Windows-Security-Auditing", 4624, 0, 3004,
        {{"SubjectUserSid", "S-1-5-18"},
         {"SubjectUserName", "WS-01$"},
         {"SubjectDomainName", "CONTOSO"},
         {"SubjectLogonId", "0x3e7"},
         {"TargetUserSid", "S-1-5-21-1-2-3-1001"},
         {"TargetUserName", "alice"},
         {"TargetDomainName", "CONTOSO"},
         {"TargetLogonId", "0xa1b2c"},
         {"LogonType", "10"},
         {"LogonProcessName", "User32"},
         {"AuthenticationPackageName", "Negotiate"},
         {"WorkstationName", "WS-01"},
         {"LogonGuid", "{00000000-0000-0000-0000-000000000000}"},
         {"TransmittedServices", "-"},
         {"LmPackageName", "-"},
         {"KeyLength", "0"},
         {"ProcessId", "0x3e8"},
         {"ProcessName", R"(C:\Windows\System32\svchost.exe)"},
         {"IpAddress", "::ffff:10.1.2.3"},
         {"IpPort", "0"},
         {"ImpersonationLevel", "%%1833"},
         {"ElevatedToken", "%%1842"}},
        0x8020000000000000);
    add("Microsoft-Windows-Kernel-File", 12, 0, 3004,
        {{"Irp", "0xffffa50c1e2d3b48"},
         {"FileObject", "0xffffa50c1f4e5a10"},
         {"IssuingThreadId", "3004"},
         {"CreateOptions", "0x1000060"},
         {"CreateAttributes", "0x80"},
         {"ShareAccess", "0x7"},
         {"FileName", R"(\Device\HarddiskVolume3\Users\alice\Documents\report.docx)"}});
  }

  void add(const char* provider, uint16_t id, uint8_t opcode, uint32_t thread, Properties properties,
           uint64_t keyword = 0x8000000000000000) {
    Sample s;
    s.provider = std::make_unique<ETWProvider>();
    s.provider->Name = provider;
    s.header.ID = id;
    s.header.OpCode = opcode;
    s.header.Level = 4;
    s.header.Keyword = keyword;
    s.header.ThreadID = thread;
    s.header.TimeStamp = std::chrono::system_clock::now();
    s.header.ProviderID = *ostrel::etw::ParseGuid("5770385f-c22a-43e0-bf4c-06f5698ffbd9");
    s.properties = std::move(properties);
    samples.push_back(std::move(s));
  }

  // As the collector handles an accepted event: both filters, then the formatting of a copy of the
  // decoded map.
  ostrel::agent::event::Event filterAndFormat(const Sample& s) {
    const ostrel::etw::Event event(s.header, nullptr, api, false);
    if (!s.provider->ValidateHeader(s.header)) return {};
    Properties properties = s.properties;
    if (!s.provider->ValidateProperties(event, properties)) return {};
    return formatEvent(*s.provider, event, std::move(properties), *tracker);
  }

  ostrel::agent::event::Event format(const Sample& s) {
    const ostrel::etw::Event event(s.header, nullptr, api, false);
    return formatEvent(*s.provider, event, s.properties, *tracker);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Records are handled in small batches, so that the reference can format its records untimed
// right before serialising them, while they are still in the processor's caches; each case
// reports the processor time of its timed part (manual time).
constexpr size_t kBatch = 8;

// Copy of the decoded map, formatting and serialisation (the record back in the pool), timed.
void BM_FormatAndSerialise(benchmark::State& state) {
  Fixture& f = fixture();
  size_t next = 0;
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t allocsBefore = AllocationCount();
    const double start = ThreadSeconds();
    for (size_t i = 0; i < kBatch; ++i) {
      ostrel::agent::event::Event record = f.format(f.samples[next++ % f.samples.size()]);
      auto raw = record.ToRawEvent();
      benchmark::DoNotOptimize(raw);
    }
    state.SetIterationTime(ThreadSeconds() - start);
    allocs += AllocationCount() - allocsBefore;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.counters["allocs_per_record"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations() * kBatch);
}
BENCHMARK(BM_FormatAndSerialise)->UseManualTime();

// The reference: the same records formatted untimed, then serialised (the record back in the
// pool), timed.
void BM_SerialiseFormatted(benchmark::State& state) {
  Fixture& f = fixture();
  size_t next = 0;
  uint64_t allocs = 0;
  std::vector<ostrel::agent::event::Event> records(kBatch);
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) records[i] = f.format(f.samples[next++ % f.samples.size()]);
    const uint64_t allocsBefore = AllocationCount();
    const double start = ThreadSeconds();
    SerialiseAll(records);
    state.SetIterationTime(ThreadSeconds() - start);
    allocs += AllocationCount() - allocsBefore;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.counters["allocs_per_record"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations() * kBatch);
}
BENCHMARK(BM_SerialiseFormatted)->UseManualTime();

// Both measurements of the same records in one loop, one batch after the other, so that the ratio
// is taken under the same load: filters, formatting and serialisation timed, then the same records
// formatted untimed and their serialisation timed. ratio_to_serialise_alone is records/s through
// the whole path over records/s serialised alone.
void BM_FilterFormatAndSerialiseAgainstSerialiseAlone(benchmark::State& state) {
  Fixture& f = fixture();
  size_t next = 0;
  double whole = 0, alone = 0;
  std::vector<ostrel::agent::event::Event> records(kBatch);
  for (auto _ : state) {
    const size_t first = next;
    next += kBatch;
    const double start = ThreadSeconds();
    for (size_t i = 0; i < kBatch; ++i) {
      ostrel::agent::event::Event record = f.filterAndFormat(f.samples[(first + i) % f.samples.size()]);
      auto raw = record.ToRawEvent();
      benchmark::DoNotOptimize(raw);
    }
    const double wholeTime = ThreadSeconds() - start;
    for (size_t i = 0; i < kBatch; ++i) records[i] = f.format(f.samples[(first + i) % f.samples.size()]);
    const double serialiseStart = ThreadSeconds();
    SerialiseAll(records);
    alone += ThreadSeconds() - serialiseStart;
    whole += wholeTime;
    state.SetIterationTime(wholeTime);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.counters["ratio_to_serialise_alone"] = whole > 0 ? alone / whole : 0;
}
BENCHMARK(BM_FilterFormatAndSerialiseAgainstSerialiseAlone)->UseManualTime();

// What BM_FormatAndSerialise spends on copying the decoded maps.
void BM_CopyProperties(benchmark::State& state) {
  Fixture& f = fixture();
  const uint64_t allocsBefore = AllocationCount();
  TimeCopyProperties(state, f.samples, kBatch);
  state.counters["allocs_per_record"] = static_cast<double>(AllocationCount() - allocsBefore) /
                                        static_cast<double>(state.iterations() * kBatch);
}
BENCHMARK(BM_CopyProperties)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
