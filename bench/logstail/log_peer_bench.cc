// The agent's log path against a peer log shipper, side by side in one run: the same generated file,
// the same lines posted in batches of 250 in the same intake body, to the same ostrel-devserver (a
// child process started here, so that its work is counted on neither side).
//
//   BM_AgentLogPath   the log watcher in this process: tail, per-key queue, pipeline, shipper
//   BM_SyslogNg       syslog-ng (Debian's syslog-ng-core and syslog-ng-mod-http) tailing the file
//                     with a file() source and posting through its http() destination; started
//                     and stopped here with its own persist, pid and control files
//   BM_ShipperAlone   the ceiling the intake sets: the shipper posting ready-made batches of the
//                     same lines, one after the other, as the pipeline's single forwarder does
//
// Each iteration is one pass over the whole file from a fresh state, timed from the start until the
// intake has accepted every line. lines_per_s is what was delivered per second of that time;
// cpu_s_per_Mlines is the CPU time (user and system, every thread) of the side that did the work:
// the agent's threads in this process, the syslog-ng process, and for the shipper this process
// (which sends from the thread that then watches the intake). load1 is the
// machine's one-minute load average at the end of the pass (the machines are shared). After the
// table the program prints the ratios (means over the repetitions).
//
// The file has OSTREL_LOG_PEER_BENCH_LINES lines (default 1000000) of 100 bytes, newline
// included; the page cache holds it after the first pass. The peer is looked up on PATH and in
// /usr/sbin; scripts/bench.sh installs it when it is missing.
//
//   log_peer_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/event/shipper/shipper.h"
#include "agent/logstail/watcher.h"
#include "core/log.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ostrel;
using Clock = std::chrono::steady_clock;

constexpr size_t kLineSize = 100;  // bytes, newline included
constexpr int kBatch = 250;        // lines per post on every side
constexpr const char* kIntakeKey = "bench-key";

int64_t lineCount() {
  const char* v = std::getenv("OSTREL_LOG_PEER_BENCH_LINES");
  const long long n = v ? std::atoll(v) : 0;
  const int64_t lines = n > 0 ? n : 1000000;
  // A multiple of the batch size: every batch leaves full on both sides, none waits for a timer.
  return (lines + kBatch - 1) / kBatch * kBatch;
}

std::string benchLine(int64_t i) {
  std::string line =
      "2026-12-15T04:00:00.000Z INFO request served id=" + std::to_string(i) + " path=/api/v1/items ";
  line.resize(kLineSize - 1, 'x');
  return line;
}

double cpuSecondsOfSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double cpuSecondsOfThisThread() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double loadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

std::optional<std::string> findProgram(const std::string& name, const std::vector<std::string>& extraDirs) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream s(path);
    for (std::string d; std::getline(s, d, ':');) dirs.push_back(d);
  }
  dirs.insert(dirs.end(), extraDirs.begin(), extraDirs.end());
  for (const std::string& d : dirs) {
    const fs::path p = fs::path(d) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

// A child process with its standard output and error in files; stopped (SIGTERM, then reaped)
// when destroyed.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& outFile, const fs::path& errFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // User and system time of every thread of the process so far, from /proc.
  double CPUSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends with the last ')': state is field 3, utime 14, stime 15.
    std::stringstream rest(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    if (fields.size() < 13) return -1;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-log-peer-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The file and the intake every side shares, made once.
class Setup {
 public:
  Setup() {
    path_ = dir_.path() / "app.log";
    lines_ = lineCount();
    std::ofstream out(path_, std::ios::binary);
    std::string block;
    for (int64_t i = 0; i < lines_; ++i) {
      block += benchLine(i);
      block.push_back('\n');
      if (block.size() >= (1u << 20)) {
        out << block;
        block.clear();
      }
    }
    out << block;
    if (!out.flush()) std::abort();
    startIntake();
  }

  const fs::path& Path() const { return path_; }
  const fs::path& Dir() const { return dir_.path(); }
  int64_t Lines() const { return lines_; }
  const std::string& URL() const { return url_; }
  const std::string& Error() const { return error_; }

  // Events the intake has accepted so far; -1 when it cannot be asked.
  int64_t Accepted() {
    auto res = control_->Get("/control/stats");
    if (!res || res->status != 200) return -1;
    const size_t at = res->body.find("\"events\":");
    return at == std::string::npos ? -1 : std::atoll(res->body.c_str() + at + 9);
  }
  // Waits, polling every 5 ms over a reused connection, until the
  // intake has accepted `n` events in all; false when it stopped answering or `alive` fails.
  bool WaitForAccepted(int64_t n, const std::function<bool()>& alive = {}) {
    for (;;) {
      const int64_t got = Accepted();
      if (got < 0) return false;
      if (got >= n) return true;
      if (alive && !alive()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  void startIntake() {
    char self[4096] = {0};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    const fs::path server =
        fs::path(std::string(self, n > 0 ? static_cast<size_t>(n) : 0)).parent_path() / "ostrel-devserver";
    const fs::path err = dir_.path() / "devserver.err";
    devserver_ =
        std::make_unique<Child>(std::vector<std::string>{server.string(), "--port", "0", "--tls-port", "0",
                                                         "--control-port", "0", "--output", "/dev/null",
                                                         "--state-dir", (dir_.path() / "devserver").string()},
                                dir_.path() / "devserver.out", err);
    if (!devserver_->Started()) {
      error_ = "cannot start " + server.string();
      return;
    }
    // It announces its listeners on standard error once they are open.
    const auto limit = Clock::now() + std::chrono::seconds(20);
    std::string text;
    while (Clock::now() < limit && devserver_->Running()) {
      std::ifstream in(err);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (text.find("control listening on http://127.0.0.1:") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string intakeMark = "intake listening on http://";
    const std::string controlMark = "control listening on http://127.0.0.1:";
    const size_t i = text.find(intakeMark);
    const size_t c = text.find(controlMark);
    if (i == std::string::npos || c == std::string::npos) {
      error_ = "ostrel-devserver did not announce its listeners: " + text;
      return;
    }
    const size_t urlStart = i + intakeMark.size() - std::string("http://").size();
    url_ = text.substr(urlStart, text.find('\n', urlStart) - urlStart);
    control_ =
        std::make_unique<httplib::Client>("127.0.0.1", std::atoi(text.c_str() + c + controlMark.size()));
    control_->set_keep_alive(true);
  }

  ScratchDir dir_;
  fs::path path_;
  int64_t lines_ = 0;
  std::unique_ptr<Child> devserver_;
  std::unique_ptr<httplib::Client> control_;
  std::string url_;
  std::string error_;
};

Setup& setup() {
  static Setup kSetup;
  return kSetup;
}

void report(benchmark::State& state, int64_t lines, double seconds, double cpuSeconds) {
  state.SetItemsProcessed(lines);
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines) / seconds);
  state.counters["cpu_s_per_Mlines"] = benchmark::Counter(cpuSeconds / (static_cast<double>(lines) / 1e6));
  state.counters["load1"] = benchmark::Counter(loadAverage());
}

void BM_AgentLogPath(benchmark::State& state) {
  Setup& s = setup();
  if (!s.Error().empty()) return state.SkipWithError(s.Error().c_str());
  log::SetLevel(log::Level::kWarn);
  int64_t lines = 0;
  double seconds = 0;
  double cpu = 0;
  int run = 0;
  for (auto _ : state) {
    const fs::path work = s.Dir() / ("agent-" + std::to_string(run++));
    fs::create_directories(work);
    agent::event::pipeline::Config pc;
    pc.FilePath = (work / "events").string();
    pc.MaxNumEvents = kBatch;
    pc.IntakeBatchURL = s.URL();
    agent::logstail::WatcherOptions options;
    options.OffsetsCachePath = (work / "offsets.json").string();
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    auto watcher = agent::logstail::NewWatcher(ctx, {{s.Path().string(), kIntakeKey, ""}}, pc, options);
    if (!watcher.ok()) return state.SkipWithError(watcher.error().Message().c_str());
    const int64_t before = s.Accepted();
    // The agent's threads only: the process less this thread, which merely watches the intake.
    const double cpuBefore = cpuSecondsOfSelf() - cpuSecondsOfThisThread();
    const auto start = Clock::now();
    std::jthread task([&] { (*watcher)->Run(); });
    const bool delivered = s.WaitForAccepted(before + s.Lines());
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    cpu += cpuSecondsOfSelf() - cpuSecondsOfThisThread() - cpuBefore;
    state.SetIterationTime(elapsed);
    cancel();
    task.join();
    std::error_code ec;
    fs::remove_all(work, ec);
    if (!delivered) return state.SkipWithError("the intake stopped answering");
    seconds += elapsed;
    lines += s.Lines();
  }
  report(state, lines, seconds, cpu);
}
BENCHMARK(BM_AgentLogPath)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The peer's configuration: its file() source reads the file from its beginning (no persist state
// yet) as lines without parsing; flow control makes the source wait for the destination instead
// of dropping messages, and the source's window is larger than a batch so that batches fill
// without waiting for a timer. The http() destination (one worker, as the agent has one forwarder)
// writes each message as one JSON string between the intake's prefix and suffix.
std::string peerConfig(const fs::path& file, const std::string& url) {
  return "@version: 3.38\n"
         "options { stats-freq(0); };\n"
         "source s_file { file(\"" +
         file.string() +
         "\" flags(no-parse) follow-freq(1) log-iw-size(10000) log-fetch-limit(1000)); };\n"
         "destination d_intake {\n"
         "  http(url(\"" +
         url +
         "\") method(\"POST\")\n"
         "       headers(\"Content-Type: application/json\")\n"
         "       batch-lines(" +
         std::to_string(kBatch) +
         ") batch-timeout(1000)\n"
         "       body-prefix('{\"intake_key\":\"" +
         kIntakeKey +
         "\",\"jsons\":[')\n"
         "       delimiter(\",\")\n"
         "       body-suffix(\"]}\")\n"
         "       body('$(substr \"$(format-json --scope none m=$MSG)\" 5 -1)'));\n"
         "};\n"
         "log { source(s_file); destination(d_intake); flags(flow-control); };\n";
}

void BM_SyslogNg(benchmark::State& state) {
  Setup& s = setup();
  if (!s.Error().empty()) return state.SkipWithError(s.Error().c_str());
  const auto program = findProgram("syslog-ng", {"/usr/sbin", "/sbin"});
  if (!program) return state.SkipWithError("syslog-ng is not installed (scripts/bench.sh installs it)");
  int64_t lines = 0;
  double seconds = 0;
  double cpu = 0;
  int run = 0;
  for (auto _ : state) {
    const fs::path work = s.Dir() / ("peer-" + std::to_string(run++));
    fs::create_directories(work);
    std::ofstream(work / "peer.conf") << peerConfig(s.Path(), s.URL());
    const int64_t before = s.Accepted();
    const auto start = Clock::now();
    Child peer({*program, "-F", "--no-caps", "-f", (work / "peer.conf").string(), "-R",
                (work / "persist").string(), "-p", (work / "pid").string(), "-c", (work / "ctl").string()},
               work / "peer.out", work / "peer.err");
    const bool delivered =
        peer.Started() && s.WaitForAccepted(before + s.Lines(), [&] { return peer.Running(); });
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double peerCPU = peer.CPUSeconds();
    state.SetIterationTime(elapsed);
    peer.Stop();
    if (!delivered) {
      std::ifstream in(work / "peer.err");
      const std::string why((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return state.SkipWithError(("syslog-ng did not deliver every line: " + why).c_str());
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    cpu += peerCPU;
    seconds += elapsed;
    lines += s.Lines();
  }
  report(state, lines, seconds, cpu);
}
BENCHMARK(BM_SyslogNg)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ShipperAlone(benchmark::State& state) {
  Setup& s = setup();
  if (!s.Error().empty()) return state.SkipWithError(s.Error().c_str());
  log::SetLevel(log::Level::kWarn);
  // The file's lines, made into batches before the clock starts.
  std::vector<std::vector<agent::event::RawEvent>> batches(static_cast<size_t>(s.Lines() / kBatch));
  for (int64_t i = 0; i < s.Lines(); ++i) batches[static_cast<size_t>(i / kBatch)].emplace_back(benchLine(i));
  int64_t lines = 0;
  double seconds = 0;
  double cpu = 0;
  for (auto _ : state) {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    auto shipper =
        agent::event::shipper::NewShipper({.Context = ctx, .URL = s.URL(), .IntakeKey = kIntakeKey});
    if (!shipper.ok()) return state.SkipWithError(shipper.error().Message().c_str());
    const int64_t before = s.Accepted();
    const double cpuBefore = cpuSecondsOfSelf();
    const auto start = Clock::now();
    for (const auto& batch : batches) {
      if (auto ack = (*shipper)->Send(batch); ack.Error)
        return state.SkipWithError(ack.Error.Message().c_str());
    }
    const bool delivered = s.WaitForAccepted(before + s.Lines());
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    cpu += cpuSecondsOfSelf() - cpuBefore;
    state.SetIterationTime(elapsed);
    cancel();
    if (!delivered) return state.SkipWithError("the intake stopped answering");
    seconds += elapsed;
    lines += s.Lines();
  }
  report(state, lines, seconds, cpu);
}
BENCHMARK(BM_ShipperAlone)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The console table as usual, and the per-run figures kept for the ratios printed afterwards.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_report_aggregates_only (as scripts/bench.sh runs it) only the aggregates
    // come here, and their mean stands for the repetitions.
    for (const Run& run : runs) {
      if (run.error_occurred || !run.counters.contains("lines_per_s")) continue;
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (run.run_type != Run::RT_Iteration && !mean) continue;
      Figures& f = figures_[run.run_name.function_name];
      if (mean) f = Figures{};  // the same figures as the repetitions it follows, when they came too
      f.linesPerSecond += run.counters.at("lines_per_s").value;
      f.cpuPerMillion += run.counters.at("cpu_s_per_Mlines").value;
      ++f.runs;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    const auto mean = [&](const std::string& name) -> std::optional<std::pair<double, double>> {
      auto it = figures_.find(name);
      if (it == figures_.end() || it->second.runs == 0) return std::nullopt;
      return std::pair{it->second.linesPerSecond / it->second.runs,
                       it->second.cpuPerMillion / it->second.runs};
    };
    const auto agent = mean("BM_AgentLogPath");
    const auto peer = mean("BM_SyslogNg");
    const auto shipper = mean("BM_ShipperAlone");
    std::printf("\nMeans over the repetitions:\n");
    for (const auto& [name, f] :
         {std::pair{"agent log path", agent}, {"syslog-ng", peer}, {"shipper alone", shipper}}) {
      if (f)
        std::printf("  %-15s %10.0f lines/s  %6.2f CPU s per million lines\n", name, f->first, f->second);
    }
    if (agent && peer) {
      std::printf("  agent / syslog-ng lines per second: %.2f (goal: at least 4)\n",
                  agent->first / peer->first);
      std::printf("  agent / syslog-ng CPU per line:     %.3f (goal: at most 0.15)\n",
                  agent->second / peer->second);
    }
    if (agent && shipper) {
      std::printf("  agent / shipper alone lines per second: %.2f (goal: at least 0.8)\n",
                  agent->first / shipper->first);
    }
  }

 private:
  struct Figures {
    double linesPerSecond = 0;
    double cpuPerMillion = 0;
    int runs = 0;
  };
  std::map<std::string, Figures> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
