// Serialising a process-creation record: the agent's encoder against RapidJSON's Writer emitting
// the identical bytes, and heap allocations per take-fill-ToRawEvent cycle through the pool.
//
//   BUILD_TYPE=Release BUILD_DIR=build-release scripts/build.sh json_bench
//   build-release/bin/json_bench

#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <string>

#include "agent/config/identity.h"
#include "agent/event/event_pool.h"
#include "agent/event/fields_layout.h"
#include "common/alloc_counter.h"
#include "json/json.h"

namespace ostrel::agent::event {
namespace {

// About twenty members, as the process formatter sets them; the rest of the shape stays empty.
void fillProcessCreation(ECSEvent& ev) {
  ev.Timestamp = "2024-03-05T08:09:10.254321Z";
  ev.Event->Action = "process-created";
  ev.Event->Kind = "event";
  ev.Event->Provider = "Microsoft-Windows-Kernel-Process";
  ev.Event->Category = {"process"};
  ev.Event->Type = {"start"};
  ev.Event->Code = 1;
  ev.Action->Name = "ProcessStart";
  ev.Action->ID = 1;
  ev.Process->Pid = 4242;
  ev.Process->Name = "powershell.exe";
  ev.Process->Executable = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  ev.Process->CommandLine =
      "powershell.exe -NoProfile -ExecutionPolicy Bypass -File \"C:\\Users\\alice\\run.ps1\"";
  ev.Process->Args = {"powershell.exe", "-NoProfile", "-ExecutionPolicy",
                      "Bypass",         "-File",      "C:\\Users\\alice\\run.ps1"};
  ev.Process->ArgsCount = 6;
  ev.Process->WorkingDirectory = "C:\\Users\\alice\\";
  ev.Process->Start = "2024-03-05T08:09:10.254321Z";
  ev.Process->Parent->Pid = 1000;
  ev.Process->Parent->Name = "explorer.exe";
  ev.Process->Hash->SHA256 = "de96a6e69944335375dc1ac238336066889d9ffc7d73628ef4fe1b1b160ab32c";
  ev.Ostrel->Process->GUID = "5f0c3a4e-8d1b-4c59-9a43-0c1d2e3f4a5b";
  ev.Ostrel->Process->ParentGUID = "77aa1b2c-3d4e-4f50-8a61-7b8c9d0e1f20";
  ev.User->Name = "alice";
  ev.User->Domain = "CORP";
}

// The reference: RapidJSON writing the same bytes. It tests each member of the groups this record
// uses and skips the groups it knows to be empty, which is the least any writer has to do.
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void key(Writer& w, std::string_view k) { w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size())); }
void str(Writer& w, std::string_view k, const std::string& v) {
  if (v.empty()) return;
  key(w, k);
  w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
}
void i64(Writer& w, std::string_view k, int64_t v) {
  if (v == 0) return;
  key(w, k);
  w.Int64(v);
}
void u64(Writer& w, std::string_view k, uint64_t v) {
  if (v == 0) return;
  key(w, k);
  w.Uint64(v);
}
template <class L>
void list(Writer& w, std::string_view k, const L& l) {
  if (l.empty()) return;
  key(w, k);
  w.StartArray();
  for (const auto& s : l) w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  w.EndArray();
}
bool any(const HashFields& h) {
  return !h.MD5.empty() || !h.SHA1.empty() || !h.SHA256.empty() || !h.Imphash.empty();
}
void hash(Writer& w, const std::unique_ptr<HashFields>& h) {
  if (!h || !any(*h)) return;
  key(w, "hash");
  w.StartObject();
  str(w, "md5", h->MD5);
  str(w, "sha1", h->SHA1);
  str(w, "sha256", h->SHA256);
  str(w, "imphash", h->Imphash);
  w.EndObject();
}
void processMembers(Writer& w, const ProcessFields& p) {
  hash(w, p.Hash);
  if (p.Parent) {
    key(w, "parent");
    w.StartObject();
    processMembers(w, *p.Parent);
    w.EndObject();
  }
  str(w, "command_line", p.CommandLine);
  str(w, "executable", p.Executable);
  str(w, "name", p.Name);
  str(w, "working_directory", p.WorkingDirectory);
  list(w, "args", p.Args);
  i64(w, "args_count", p.ArgsCount);
  i64(w, "pid", p.Pid);
  str(w, "start", p.Start);
}

void writeReference(Writer& w, const ECSEvent& ev) {
  w.StartObject();
  key(w, "user");
  w.StartObject();
  str(w, "id", ev.User->ID);
  str(w, "name", ev.User->Name);
  str(w, "domain", ev.User->Domain);
  w.EndObject();
  key(w, "action");
  w.StartObject();
  str(w, "outcome", ev.Action->Outcome);
  u64(w, "id", ev.Action->ID);
  str(w, "name", ev.Action->Name);
  w.EndObject();
  key(w, "event");
  w.StartObject();
  const EventFields& e = *ev.Event;
  str(w, "action", e.Action);
  str(w, "kind", e.Kind);
  str(w, "provider", e.Provider);
  str(w, "outcome", e.Outcome);
  str(w, "reason", e.Reason);
  list(w, "category", e.Category);
  list(w, "type", e.Type);
  u64(w, "code", e.Code);
  str(w, "start", e.Start);
  str(w, "end", e.End);
  w.EndObject();
  key(w, "agent");
  w.StartObject();
  str(w, "id", ev.Agent->ID);
  str(w, "version", ev.Agent->Version);
  w.EndObject();
  key(w, "host");
  w.StartObject();
  key(w, "os");
  w.StartObject();
  str(w, "type", ev.Host->Os->Type);
  w.EndObject();
  str(w, "hostname", ev.Host->Hostname);
  u64(w, "uptime", ev.Host->Uptime);
  if (ev.Host->IP) list(w, "ip", *ev.Host->IP);
  str(w, "architecture", ev.Host->Architecture);
  w.EndObject();
  key(w, "process");
  w.StartObject();
  processMembers(w, *ev.Process);
  w.EndObject();
  key(w, "ostrel");
  w.StartObject();
  key(w, "process");
  w.StartObject();
  str(w, "guid", ev.Ostrel->Process->GUID);
  str(w, "parent_guid", ev.Ostrel->Process->ParentGUID);
  w.EndObject();
  w.EndObject();
  str(w, "@timestamp", ev.Timestamp);
  w.EndObject();
}

EventPool& benchPool() {
  static EventPool pool;
  return pool;
}

void BM_EncodeRecord_Ostrel(benchmark::State& state) {
  Event ev = benchPool().Take();
  fillProcessCreation(*ev);
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    if (core::Error err = json::AppendJSON(buf, *ev, false)) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_EncodeRecord_Ostrel);

void BM_EncodeRecord_RapidJSON(benchmark::State& state) {
  Event ev = benchPool().Take();
  fillProcessCreation(*ev);
  rapidjson::StringBuffer sb;
  for (auto _ : state) {
    sb.Clear();
    Writer w(sb);
    writeReference(w, *ev);
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sb.GetSize()));
}
BENCHMARK(BM_EncodeRecord_RapidJSON);

// Take, fill, ToRawEvent: the whole life of a pooled record. The one allocation a cycle must make
// is the raw event's own bytes.
void BM_PoolCycle(benchmark::State& state) {
  EventPool& pool = benchPool();
  for (int warm = 0; warm < 3; ++warm) {
    Event ev = pool.Take();
    fillProcessCreation(*ev);
    (void)ev.ToRawEvent();
  }
  const uint64_t before = AllocationCount();
  for (auto _ : state) {
    Event ev = pool.Take();
    fillProcessCreation(*ev);
    core::Result<RawEvent> raw = ev.ToRawEvent();
    benchmark::DoNotOptimize(raw->Bytes().data());
  }
  const double allocs = static_cast<double>(AllocationCount() - before);
  const auto n = static_cast<double>(state.iterations());
  state.counters["allocs_per_cycle"] = allocs / n;
  state.counters["allocs_beyond_output"] = (allocs - n) / n;
}
BENCHMARK(BM_PoolCycle);

// Both writers must produce the same bytes, or the comparison means nothing.
bool sameOutput() {
  Event ev = benchPool().Take();
  fillProcessCreation(*ev);
  std::string ours;
  if (json::AppendJSON(ours, *ev, false)) return false;
  rapidjson::StringBuffer sb;
  Writer w(sb);
  writeReference(w, *ev);
  const std::string theirs(sb.GetString(), sb.GetSize());
  if (ours != theirs) {
    std::fprintf(stderr, "outputs differ:\n  ostrel:    %s\n  rapidjson: %s\n", ours.c_str(), theirs.c_str());
    return false;
  }
  std::fprintf(stderr, "record (%zu bytes): %s\n", ours.size(), ours.c_str());
  return true;
}

}  // namespace
}  // namespace ostrel::agent::event

int main(int argc, char** argv) {
  using namespace ostrel::agent;  // NOLINT
  config::SetAgentID("2b7c5e9a-41d3-4f8e-9c62-7a1e0b3d5f48");
  config::SetHostname("WS-FINANCE-017");
  config::SetHostIPs({"10.20.30.40", "fe80::1c2d:3e4f:5a6b:7c8d"});
  if (!event::sameOutput()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
