// Events per second from the raw-event queue to the development intake over loopback HTTP, against
// a reference that posts the same payload bytes with a bare libcurl loop on one reused handle, in
// the same run and against the same in-process devserver (Server + Intake, events written to
// /dev/null). The pipeline runs whole: buffer, router (spooling what the busy forwarder cannot
// take), forwarder and shipper; each pass ends when every event was accepted by the intake.
//
// The headline figure comes from BM_DeliveryRatio, which alternates one reference pass and one
// pipeline pass per round and takes the median of the rounds' ratios (goal >= 0.8): on a shared
// machine whose speed drifts over seconds, two benchmarks run one after the other would compare
// different machines. The other benchmarks take the figure apart: each side alone, the pipeline
// with a sender that does nothing (its own ceiling), the shipper alone, the codec work of a
// spooled batch, a pipeline that carries nothing (the fixed cost of each pass), and the disk road
// alone (a backlog of spooled batches drained while nothing new comes in).
//
// SPOOL_BASE=/dev/shm puts the spool directory on memory, taking the disk's flushes out.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/event/buffer/batch.h"
#include "agent/event/buffer/spool_files.h"
#include "agent/event/pipeline/pipeline.h"
#include "agent/event/raw_event.h"
#include "agent/event/shipper/shipper.h"
#include "common/alloc_counter.h"
#include "core/log.h"
#include "devserver/event_sink.h"
#include "devserver/intake.h"
#include "devserver/server.h"

namespace {

using namespace ostrel;
using agent::event::RawEvent;

constexpr int kEventsPerRun = 25000;
constexpr int kBatchSize = 250;
constexpr const char* kIntakeKey = "bench-intake-key";

// A process event of the usual size and shape (about 900 bytes).
std::string eventJSON(int i) {
  return fmt::format(
      R"({{"@timestamp":"2026-12-15T07:00:00.{:09d}Z","agent":{{"id":"5b0c7f8e-3d2a-4c59-9f1e-0a1b2c3d4e5f",)"
      R"("version":"1.4.2"}},"event":{{"category":["process"],"type":["start"],"action":"process_started",)"
      R"("provider":"Microsoft-Windows-Kernel-Process","code":"1"}},"host":{{"hostname":"WS-0042",)"
      R"("os":{{"type":"windows"}},"ip":["10.0.3.17","fe80::1c2d:3e4f:5a6b:7c8d"]}},"process":{{"pid":{},)"
      R"("entity_id":"{{8c6a2f0e-1b3d-4e5f-a6b7-c8d9e0f1a2b3}}","executable":"C:\\Windows\\System32\\svchost.exe",)"
      R"("command_line":"C:\\Windows\\system32\\svchost.exe -k netsvcs -p -s Schedule","name":"svchost.exe",)"
      R"("hash":{{"md5":"8a0a29438052faed8a2532da50455756","sha1":"a1385ce20ad79f55df235effd9780c31442aa234",)"
      R"("sha256":"2b105fb153b1bcd619b95028612b3a93c60b953eef6837d3bb0099e4207aaf6b"}},"parent":{{"pid":{},)"
      R"("name":"services.exe","executable":"C:\\Windows\\System32\\services.exe"}},"user":{{"name":"SYSTEM",)"
      R"("domain":"NT AUTHORITY"}}}},"ostrel":{{"repeat_count":1}}}})",
      i % 1000000000, 4000 + i % 60000, 700 + i % 100);
}

const std::vector<RawEvent>& events() {
  static const std::vector<RawEvent> kEvents = [] {
    std::vector<RawEvent> out;
    out.reserve(kEventsPerRun);
    for (int i = 0; i < kEventsPerRun; ++i) out.emplace_back(eventJSON(i));
    return out;
  }();
  return kEvents;
}

// The development intake on a free loopback port, for the whole program.
struct Devserver {
  Devserver() {
    sink = std::move(*devserver::EventSink::OpenFile("/dev/null"));
    intake = std::make_unique<devserver::Intake>(devserver::IntakeOptions{}, *sink);
    intake->Register(server.Http());
    // httplib answers in two writes; without this every answer on a reused connection waits for the
    // client's delayed ACK (about 40 ms), which would hide every other cost in both loops.
    server.Http().set_tcp_nodelay(true);
    port = *server.Bind(0);
    thread = std::thread([this] { server.Run(); });
  }
  ~Devserver() {
    server.Stop();
    thread.join();
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/batch", port); }

  std::unique_ptr<devserver::EventSink> sink;
  devserver::Server server;
  std::unique_ptr<devserver::Intake> intake;
  int port = 0;
  std::thread thread;
};

Devserver& devserverInstance() {
  static Devserver d;
  return d;
}

struct Figures {
  int rounds = 0;
  double pipelineRate = 0;   // medians over the alternating rounds
  double referenceRate = 0;
  double ratio = 0;
  double allocsPerEvent = 0;
};
Figures gFigures;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::filesystem::path spoolBase() {
  const char* base = getenv("SPOOL_BASE");
  return (base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
         fmt::format("ostrel-delivery-bench-{}", getpid());
}

// The benchmark's pipeline: `events` in, the devserver's intake out, spooling under `spool`.
agent::event::pipeline::Config pipelineConfig(std::shared_ptr<agent::event::buffer::EventChannel> events,
                                              const std::filesystem::path& spool) {
  agent::event::pipeline::Config cfg;
  cfg.Events = std::move(events);
  cfg.IntakeKey = kIntakeKey;
  cfg.FilePath = spool.string();
  cfg.IntakeBatchURL = devserverInstance().URL();
  cfg.MaxNumEvents = kBatchSize;
  return cfg;
}

// A queue that is already closed: a pipeline on it only delivers what its spool directory holds.
std::shared_ptr<agent::event::buffer::EventChannel> closedQueue() {
  auto closed = std::make_shared<agent::event::buffer::EventChannel>(1);
  closed->Close();
  return closed;
}

// One pass of events() through a whole pipeline; `sender` empty: the intake shipper to the
// devserver, else that sender (to see the pipeline's own ceiling without HTTP). Returns the
// seconds taken, or an error text.
struct PassResult {
  double seconds = 0;
  uint64_t allocations = 0;
  std::string error;
};

PassResult pipelinePass(agent::event::pipeline::SenderFactory sender) {
  Devserver& d = devserverInstance();
  const auto& evs = events();
  const std::filesystem::path spool = spoolBase();
  std::filesystem::remove_all(spool);
  const int64_t before = d.intake->AcceptedEvents();
  auto in = std::make_shared<agent::event::buffer::EventChannel>(100);
  agent::event::pipeline::Config cfg = pipelineConfig(in, spool);
  cfg.FlushInterval = std::chrono::seconds(5);
  cfg.ShutdownGrace = std::chrono::hours(1);  // every spooled batch is sent before the pass ends
  cfg.NewSender = sender;
  PassResult out;
  // The events exist before they reach the queue, as a producer's do; making them is not timed.
  std::vector<RawEvent> pass(evs.begin(), evs.end());
  const uint64_t allocBefore = AllocationCount();
  const auto start = std::chrono::steady_clock::now();
  core::Error runErr;
  std::thread pipeline([&] { runErr = agent::event::pipeline::RunEventsPipeline(cfg); });
  for (RawEvent& e : pass) in->Send(std::move(e));
  in->Close();
  pipeline.join();
  // A batch spooled just as the forwarder saw its queue close waits for the next pipeline of the
  // key, as in the agent; the pass includes that next run, so it ends with every event delivered.
  for (int drain = 0; !runErr && !sender && d.intake->AcceptedEvents() - before < kEventsPerRun && drain < 3;
       ++drain) {
    cfg.Events = closedQueue();
    runErr = agent::event::pipeline::RunEventsPipeline(cfg);
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.allocations = AllocationCount() - allocBefore;
  std::filesystem::remove_all(spool);
  if (runErr) {
    out.error = runErr.Message();
  } else if (!sender && d.intake->AcceptedEvents() - before != kEventsPerRun) {
    out.error = "the intake did not accept every event";
  }
  return out;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The reference: the pipeline's payloads, encoded beforehand, posted one after the other on one
// reused handle.
class ReferenceLoop {
 public:
  ReferenceLoop() : url_(devserverInstance().URL()) {
    const auto& evs = events();
    for (size_t i = 0; i < evs.size(); i += kBatchSize) {
      agent::event::shipper::Payload p{kIntakeKey,
                                       std::vector<RawEvent>(evs.begin() + static_cast<long>(i),
                                                             evs.begin() + static_cast<long>(i + kBatchSize))};
      payloads_.push_back(*agent::event::shipper::EncodePayload(p));
    }
    curl_ = curl_easy_init();
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "User-Agent: OSTRELEndpointAgent/bench");
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, discard);
  }
  ~ReferenceLoop() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  ReferenceLoop(const ReferenceLoop&) = delete;
  ReferenceLoop& operator=(const ReferenceLoop&) = delete;

  PassResult Pass() {
    Devserver& d = devserverInstance();
    const int64_t before = d.intake->AcceptedEvents();
    PassResult out;
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& body : payloads_) {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      long status = 0;
      if (curl_easy_perform(curl_) != CURLE_OK ||
          curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
        out.error = "the reference post failed";
        return out;
      }
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (d.intake->AcceptedEvents() - before != kEventsPerRun) out.error = "the intake did not accept every event";
    return out;
  }

 private:
  std::string url_;
  std::vector<std::string> payloads_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
};

void runPipeline(benchmark::State& state, agent::event::pipeline::SenderFactory sender) {
  double seconds = 0;
  uint64_t allocations = 0;
  int64_t total = 0;
  for (auto _ : state) {
    const PassResult pass = pipelinePass(sender);
    if (!pass.error.empty()) {
      state.SkipWithError(pass.error.c_str());
      break;
    }
    seconds += pass.seconds;
    allocations += pass.allocations;
    total += kEventsPerRun;
  }
  state.SetItemsProcessed(total);
  if (total > 0) {
    state.counters["allocs_per_event"] = static_cast<double>(allocations) / static_cast<double>(total);
  }
}

void BM_PipelineToDevserver(benchmark::State& state) { runPipeline(state, {}); }

class NullSender : public agent::event::shipper::Sender {
 public:
  agent::event::shipper::Acknowledgment Send(const std::vector<RawEvent>&) override { return {}; }
  std::optional<Envelope> EncodedEnvelope() const override { return Envelope{}; }
  agent::event::shipper::Acknowledgment SendPayload(std::string_view) override { return {}; }
};

void BM_PipelineToNullSender(benchmark::State& state) {
  runPipeline(
      state,
      [](const core::Context&, const std::string&,
         const std::string&) -> core::Result<std::shared_ptr<agent::event::shipper::Sender>> {
        return std::shared_ptr<agent::event::shipper::Sender>(std::make_shared<NullSender>());
      });
}

// The shipper alone, batch after batch on one thread: separates the HTTP client's cost from the
// pipeline's.
void BM_ShipperOnly(benchmark::State& state) {
  Devserver& d = devserverInstance();
  const auto& evs = events();
  std::vector<std::vector<RawEvent>> batches;
  for (size_t i = 0; i < evs.size(); i += kBatchSize) {
    batches.emplace_back(evs.begin() + static_cast<long>(i), evs.begin() + static_cast<long>(i + kBatchSize));
  }
  auto shipper = agent::event::shipper::NewShipper(
      {.Context = core::Context::Background(), .URL = d.URL(), .IntakeKey = kIntakeKey});
  if (!shipper.ok()) {
    state.SkipWithError(shipper.error().Message().c_str());
    return;
  }
  int64_t total = 0;
  const uint64_t allocBefore = AllocationCount();
  for (auto _ : state) {
    for (const auto& b : batches) {
      if (auto ack = (*shipper)->Send(b); ack.Error) {
        state.SkipWithError(ack.Error.Message().c_str());
        return;
      }
    }
    total += kEventsPerRun;
  }
  state.counters["allocs_per_event"] =
      static_cast<double>(AllocationCount() - allocBefore) / static_cast<double>(total);
  state.SetItemsProcessed(total);
}

// What a batch costs on the disk path besides the I/O: encoding it for the spool file, decoding
// it back, and encoding the payload; the payload encoding alone for comparison.
void BM_SpoolCodecPerBatch(benchmark::State& state) {
  const auto& evs = events();
  const std::vector<RawEvent> batch(evs.begin(), evs.begin() + kBatchSize);
  for (auto _ : state) {
    auto bytes = agent::event::buffer::encodeEvents(batch);
    auto back = agent::event::buffer::decodeEvents(*bytes);
    auto payload = agent::event::shipper::EncodePayload({kIntakeKey, std::move(*back)});
    benchmark::DoNotOptimize(payload);
  }
  state.SetItemsProcessed(state.iterations() * kBatchSize);
}

void BM_PayloadEncodePerBatch(benchmark::State& state) {
  const auto& evs = events();
  const agent::event::shipper::Payload payload{kIntakeKey, {evs.begin(), evs.begin() + kBatchSize}};
  const uint64_t allocBefore = AllocationCount();
  for (auto _ : state) {
    auto bytes = agent::event::shipper::EncodePayload(payload);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["allocs_per_event"] = static_cast<double>(AllocationCount() - allocBefore) /
                                       static_cast<double>(state.iterations() * kBatchSize);
  state.SetItemsProcessed(state.iterations() * kBatchSize);
}

// Building, starting and stopping a pipeline that carries nothing: the fixed cost inside every
// iteration of BM_PipelineToDevserver (the agent pays it once per run).
void BM_PipelineEmptyRun(benchmark::State& state) {
  const std::filesystem::path spool =
      std::filesystem::temp_directory_path() / fmt::format("ostrel-delivery-bench-empty-{}", getpid());
  for (auto _ : state) {
    if (auto err = agent::event::pipeline::RunEventsPipeline(pipelineConfig(closedQueue(), spool))) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  std::filesystem::remove_all(spool);
}

void BM_ReferenceCurlLoop(benchmark::State& state) {
  ReferenceLoop reference;
  int64_t total = 0;
  for (auto _ : state) {
    const PassResult pass = reference.Pass();
    if (!pass.error.empty()) {
      state.SkipWithError(pass.error.c_str());
      break;
    }
    total += kEventsPerRun;
  }
  state.SetItemsProcessed(total);
}

// The disk road alone: a pipeline started on a spool directory holding the pass's batches, with
// nothing coming in, delivers them all (forwarder, shipper and removal of the delivered files).
// Alternated with the reference as the headline is; the figure is the median ratio.
double spoolDrainPass() {
  Devserver& d = devserverInstance();
  const auto& evs = events();
  const std::filesystem::path spool = spoolBase();
  std::filesystem::remove_all(spool);
  const std::filesystem::path directory = spool / agent::event::pipeline::SpoolDirectoryName(kIntakeKey);
  std::filesystem::create_directories(directory);
  for (size_t i = 0; i < evs.size(); i += kBatchSize) {
    const std::vector<RawEvent> batch(evs.begin() + static_cast<long>(i),
                                      evs.begin() + static_cast<long>(i + kBatchSize));
    if (!agent::event::buffer::saveToFile(batch, directory).ok()) return -1;
  }
  const int64_t before = d.intake->AcceptedEvents();
  const auto start = std::chrono::steady_clock::now();
  const core::Error err = agent::event::pipeline::RunEventsPipeline(pipelineConfig(closedQueue(), spool));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove_all(spool);
  return !err && d.intake->AcceptedEvents() - before == kEventsPerRun ? seconds : -1;
}

void BM_SpoolDrainRatio(benchmark::State& state) {
  ReferenceLoop reference;
  std::vector<double> ratios;
  for (auto _ : state) {
    const PassResult ref = reference.Pass();
    const double drain = spoolDrainPass();
    if (!ref.error.empty() || drain < 0) {
      state.SkipWithError(!ref.error.empty() ? ref.error.c_str() : "the spool was not drained");
      return;
    }
    ratios.push_back(ref.seconds / drain);
  }
  state.counters["median_ratio"] = median(ratios);
}

// The headline: rounds of one reference pass then one pipeline pass.
void BM_DeliveryRatio(benchmark::State& state) {
  ReferenceLoop reference;
  std::vector<double> pipelineRates, referenceRates, ratios;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const PassResult ref = reference.Pass();
    const PassResult pipe = pipelinePass({});
    for (const PassResult* p : {&ref, &pipe}) {
      if (!p->error.empty()) {
        state.SkipWithError(p->error.c_str());
        return;
      }
    }
    referenceRates.push_back(kEventsPerRun / ref.seconds);
    pipelineRates.push_back(kEventsPerRun / pipe.seconds);
    ratios.push_back(ref.seconds / pipe.seconds);
    allocations += pipe.allocations;
  }
  gFigures.rounds = static_cast<int>(ratios.size());
  gFigures.pipelineRate = median(pipelineRates);
  gFigures.referenceRate = median(referenceRates);
  gFigures.ratio = median(ratios);
  gFigures.allocsPerEvent =
      static_cast<double>(allocations) / (static_cast<double>(ratios.size()) * kEventsPerRun);
  state.counters["median_ratio"] = gFigures.ratio;
}

BENCHMARK(BM_ReferenceCurlLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SpoolCodecPerBatch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PayloadEncodePerBatch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShipperOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PipelineEmptyRun)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipelineToNullSender)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PipelineToDevserver)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SpoolDrainRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(21);
BENCHMARK(BM_DeliveryRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(21);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The pipeline's info lines (one per run) would otherwise interleave with the table.
  ostrel::log::SetLevel(ostrel::log::Level::kWarn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gFigures.rounds > 0) {
    std::printf(
        "delivery (%d alternating rounds, medians): pipeline %.0f events/s, bare libcurl loop %.0f events/s, "
        "ratio %.2f (goal >= 0.80); %.1f allocations per event in the pipeline (devserver included)\n",
        gFigures.rounds, gFigures.pipelineRate, gFigures.referenceRate, gFigures.ratio, gFigures.allocsPerEvent);
  }
  curl_global_cleanup();
  return 0;
}
