#include "platform/linux/process_info_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

namespace ostrel::platform {

namespace {

// The one place where errno values become errors: a vanished process directory means the process
// does not exist (any more).
core::Error procErrno(const std::string& path, int err) {
  std::string message = path + ": " + std::strerror(err);
  if (err == ENOENT || err == ESRCH) {
    return core::Error::Make<core::ErrorData>(std::move(message), ErrProcessNotExist().Data(), err);
  }
  return core::Error::WithCode(std::move(message), err);
}

// One open and plain reads: these files are small and read many times per process listing, where
// a stream's set-up costs more than the read itself.
core::Result<std::string> readAll(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return procErrno(path, errno);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int err = n < 0 ? errno : 0;
    ::close(fd);
    if (err) return procErrno(path, err);
    return text;
  }
}

core::Result<std::string> readLink(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return procErrno(path, errno);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The value text of "Key:\t..." in a status-like file.
std::optional<std::string_view> lineValue(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      return line.substr(key.size() + 1);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

core::Error malformed(const std::string& path) { return core::Error::New("unexpected format of " + path); }

// Fields of /proc/<pid>/stat after the command name: [0] state, [1] ppid, [11] utime, [12] stime,
// [17] num_threads, [19] starttime, [21] rss.
struct StatFields {
  char state = '?';
  int32_t ppid = 0;
  uint64_t utime = 0, stime = 0, startTime = 0;
  int64_t numThreads = 0, rss = 0;
};

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out.push_back(' ');
    out += a;
  }
  return out;
}

// What every handle of one ProcessInfo shares: the options, and the boot time, which a listing
// would otherwise read from <root>/stat once per process. Safe from any thread.
class Procfs {
 public:
  explicit Procfs(ProcfsOptions options) : opts_(std::move(options)) {}

  const ProcfsOptions& Options() const { return opts_; }

  // Seconds since the epoch at boot. Kept for a second: the system recomputes it from the wall
  // clock, so it can move when the clock is set, but not within one listing.
  core::Result<uint64_t> BootTimeSeconds() {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      if (bootTime_ && now - bootReadAt_ < std::chrono::seconds(1)) return *bootTime_;
    }
    auto read = readBootTime();
    if (!read.ok()) return read.error();
    std::lock_guard lock(mu_);
    bootTime_ = *read;
    bootReadAt_ = now;
    return *read;
  }

 private:
  core::Result<uint64_t> readBootTime() const {
    const std::string path = opts_.root + "/stat";
    auto raw = readAll(path);
    if (!raw.ok()) return raw.error();
    // "btime <seconds since the epoch>" on a line of its own.
    std::string_view text = *raw;
    size_t at = text.rfind("\nbtime ");
    if (at == std::string_view::npos) return malformed(path);
    text.remove_prefix(at + 7);
    auto f = fields(text.substr(0, text.find('\n')));
    uint64_t v = 0;
    if (f.empty() || !parseNumber(f[0], v)) return malformed(path);
    return v;
  }

  const ProcfsOptions opts_;
  std::mutex mu_;
  std::optional<uint64_t> bootTime_;
  std::chrono::steady_clock::time_point bootReadAt_{};
};

class ProcfsProcess : public Process {
 public:
  ProcfsProcess(std::shared_ptr<Procfs> procfs, int32_t pid)
      : procfs_(std::move(procfs)), pid_(pid), dir_(procfs_->Options().root + "/" + std::to_string(pid)) {}

  int32_t Pid() const override { return pid_; }

  core::Result<std::string> Executable(const core::Context& ctx) override {
    if (auto err = ctx.Err()) return err;
    return readLink(dir_ + "/exe");
  }

  core::Result<int32_t> Parent(const core::Context& ctx) override {
    auto st = stat(ctx);
    if (!st.ok()) return st.error();
    return st->ppid;
  }

  core::Result<std::string> CommandLine(const core::Context& ctx) override {
    auto args = argv(ctx);
    if (!args.ok()) return args.error();
    return joinArgs(*args);
  }

  core::Result<std::string> WorkingDirectory(const core::Context& ctx) override {
    if (auto err = ctx.Err()) return err;
    return readLink(dir_ + "/cwd");
  }

  core::Result<int64_t> CreateTime(const core::Context& ctx) override {
    auto st = stat(ctx);
    if (!st.ok()) return st.error();
    return createTimeOf(*st);
  }

  core::Result<std::string> Name(const core::Context& ctx) override {
    auto status = readStatus(ctx);
    if (!status.ok()) return status.error();
    return nameOf(*status, [&] { return argv(ctx); });
  }

  core::Result<int32_t> NumThreads(const core::Context& ctx) override {
    auto st = stat(ctx);
    if (!st.ok()) return st.error();
    return static_cast<int32_t>(st->numThreads);
  }

  core::Result<std::string> State(const core::Context& ctx) override {
    auto st = stat(ctx);
    if (!st.ok()) return st.error();
    return ProcfsStateLetter(st->state);
  }

  // Three files, each read once, instead of one or more reads per fact.
  ProcessFacts Facts(const core::Context& ctx) override {
    ProcessFacts f;
    auto gone = [&f](const core::Error& err) {
      if (core::Is(err, ErrProcessNotExist())) f.ended = true;
    };
    if (auto st = stat(ctx); st.ok()) {
      f.parent = st->ppid;
      f.numThreads = static_cast<int32_t>(st->numThreads);
      f.state = ProcfsStateLetter(st->state);
      if (auto created = createTimeOf(*st); created.ok()) f.createTime = *created;
    } else {
      gone(st.error());
    }
    auto args = argv(ctx);
    if (args.ok()) {
      f.commandLine = joinArgs(*args);
    } else {
      gone(args.error());
    }
    if (auto status = readStatus(ctx); !status.ok()) {
      gone(status.error());
    } else {
      if (auto name = nameOf(*status, [&] { return args; }); name.ok()) f.name = std::move(*name);
      if (auto ids = idListOf(*status, "Uid"); ids.ok()) f.uids = std::move(*ids);
      if (auto ids = idListOf(*status, "Gid"); ids.ok()) f.gids = std::move(*ids);
      if (auto ids = idListOf(*status, "Groups"); ids.ok()) f.groups = std::move(*ids);
    }
    return f;
  }

  core::Result<std::vector<int32_t>> UIDs(const core::Context& ctx) override { return idList(ctx, "Uid"); }
  core::Result<std::vector<int32_t>> GIDs(const core::Context& ctx) override { return idList(ctx, "Gid"); }
  core::Result<std::vector<int32_t>> Groups(const core::Context& ctx) override {
    return idList(ctx, "Groups");
  }

  core::Error Terminate(const core::Context& ctx) override {
    if (auto err = ctx.Err()) return err;
    if (kill(pid_, SIGKILL) != 0) return procErrno("kill " + std::to_string(pid_), errno);
    return {};
  }

  core::Result<double> CPUPercent(const core::Context& ctx) override {
    auto st = stat(ctx);
    if (!st.ok()) return st.error();
    const auto now = std::chrono::steady_clock::now();
    const double cpuSeconds = static_cast<double>(st->utime + st->stime) / static_cast<double>(ticks());
    double percent = 0;
    if (sampled_) {
      const double wall = std::chrono::duration<double>(now - lastWall_).count();
      if (wall > 0) percent = (cpuSeconds - lastCPU_) / wall * 100;
    }
    sampled_ = true;
    lastWall_ = now;
    lastCPU_ = cpuSeconds;
    return std::max(percent, 0.0);
  }

  core::Result<uint64_t> ResidentMemory(const core::Context& ctx) override {
    auto st = stat(ctx);
    if (!st.ok()) return st.error();
    return static_cast<uint64_t>(std::max<int64_t>(st->rss, 0)) * static_cast<uint64_t>(pageSize());
  }

  // Reads the status file; when it names another thread group, this ID is a thread, not a process.
  core::Error CheckIsProcess() {
    auto status = readAll(dir_ + "/status");
    if (!status.ok()) return status.error();
    auto tgid = lineValue(*status, "Tgid");
    int32_t value = 0;
    if (tgid) {
      auto f = fields(*tgid);
      if (!f.empty() && parseNumber(f[0], value) && value != pid_) return ErrProcessNotExist();
    }
    return {};
  }

 private:
  const ProcfsOptions& opts() const { return procfs_->Options(); }
  long ticks() const { return opts().clockTicksPerSecond > 0 ? opts().clockTicksPerSecond : 100; }
  long pageSize() const { return opts().pageSize > 0 ? opts().pageSize : 4096; }

  core::Result<int64_t> createTimeOf(const StatFields& st) {
    auto boot = procfs_->BootTimeSeconds();
    if (!boot.ok()) return boot.error();
    const long hz = ticks();
    return static_cast<int64_t>(*boot) * 1000 +
           static_cast<int64_t>(st.startTime * 1000 / static_cast<uint64_t>(hz));
  }

  // The name from the status text; `args` gives the command line, asked for only when needed.
  template <class ArgsFn>
  core::Result<std::string> nameOf(std::string_view status, ArgsFn args) {
    auto name = lineValue(status, "Name");
    if (!name) return malformed(dir_ + "/status");
    auto words = fields(*name);
    // Names may hold blanks: keep everything between the tab and the end of the line.
    std::string n = words.empty() ? std::string() : std::string(name->substr(name->find(words[0])));
    // The kernel keeps 15 characters of the name: complete it from the command line when that
    // names the same program.
    if (n.size() >= 15) {
      core::Result<std::vector<std::string>> a = args();
      if (a.ok() && !a->empty()) {
        std::string base = (*a)[0].substr((*a)[0].find_last_of('/') + 1);
        if (base.size() > n.size() && base.compare(0, n.size(), n) == 0) n = base;
      }
    }
    return n;
  }

  core::Result<std::string> readStatus(const core::Context& ctx) {
    if (auto err = ctx.Err()) return err;
    return readAll(dir_ + "/status");
  }

  core::Result<std::vector<std::string>> argv(const core::Context& ctx) {
    if (auto err = ctx.Err()) return err;
    auto raw = readAll(dir_ + "/cmdline");
    if (!raw.ok()) return raw.error();
    std::vector<std::string> out;
    std::string_view s = *raw;
    while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
    size_t pos = 0;
    while (pos <= s.size() && !s.empty()) {
      size_t end = s.find('\0', pos);
      if (end == std::string_view::npos) end = s.size();
      out.emplace_back(s.substr(pos, end - pos));
      pos = end + 1;
      if (end == s.size()) break;
    }
    return out;
  }

  core::Result<StatFields> stat(const core::Context& ctx) {
    if (auto err = ctx.Err()) return err;
    const std::string path = dir_ + "/stat";
    auto raw = readAll(path);
    if (!raw.ok()) return raw.error();
    // The command name is in parentheses and may itself hold blanks and parentheses.
    size_t close = raw->rfind(')');
    if (close == std::string::npos) return malformed(path);
    auto f = fields(std::string_view(*raw).substr(close + 1));
    if (f.size() < 22 || f[0].size() != 1) return malformed(path);
    StatFields st;
    st.state = f[0][0];
    if (!parseNumber(f[1], st.ppid) || !parseNumber(f[11], st.utime) || !parseNumber(f[12], st.stime) ||
        !parseNumber(f[17], st.numThreads) || !parseNumber(f[19], st.startTime) ||
        !parseNumber(f[21], st.rss)) {
      return malformed(path);
    }
    return st;
  }

  core::Result<std::vector<int32_t>> idList(const core::Context& ctx, std::string_view key) {
    auto status = readStatus(ctx);
    if (!status.ok()) return status.error();
    return idListOf(*status, key);
  }

  core::Result<std::vector<int32_t>> idListOf(std::string_view status, std::string_view key) {
    auto value = lineValue(status, key);
    if (!value) return malformed(dir_ + "/status");
    std::vector<int32_t> out;
    for (std::string_view f : fields(*value)) {
      int64_t id = 0;
      if (!parseNumber(f, id)) return malformed(dir_ + "/status");
      out.push_back(static_cast<int32_t>(static_cast<uint32_t>(id)));
    }
    return out;
  }

  std::shared_ptr<Procfs> procfs_;
  int32_t pid_;
  std::string dir_;
  bool sampled_ = false;
  std::chrono::steady_clock::time_point lastWall_{};
  double lastCPU_ = 0;
};

class ProcfsProcessInfo : public ProcessInfo {
 public:
  explicit ProcfsProcessInfo(ProcfsOptions options) {
    if (options.clockTicksPerSecond <= 0) options.clockTicksPerSecond = sysconf(_SC_CLK_TCK);
    if (options.pageSize <= 0) options.pageSize = sysconf(_SC_PAGESIZE);
    procfs_ = std::make_shared<Procfs>(std::move(options));
  }

  int32_t SelfPid() const override { return static_cast<int32_t>(getpid()); }

  core::Result<std::unique_ptr<Process>> Open(const core::Context& ctx, int32_t pid) override {
    if (auto err = ctx.Err()) return err;
    if (pid <= 0) return ErrProcessNotExist();
    auto p = std::make_unique<ProcfsProcess>(procfs_, pid);
    if (core::Error err = p->CheckIsProcess()) {
      if (core::Is(err, ErrProcessNotExist())) return ErrProcessNotExist();
      return err;
    }
    return std::unique_ptr<Process>(std::move(p));
  }

  core::Result<std::vector<std::unique_ptr<Process>>> List(const core::Context& ctx) override {
    if (auto err = ctx.Err()) return err;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(opts().root.c_str()), closedir);
    if (!dir) return procErrno(opts().root, errno);
    std::vector<int32_t> pids;
    while (dirent* e = readdir(dir.get())) {
      int32_t pid = 0;
      if (parseNumber(std::string_view(e->d_name), pid) && pid > 0) pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    // The directory lists thread-group leaders only (threads live under <pid>/task), so unlike
    // Open, which is given any number, the listing needs no status read to tell processes apart.
    std::vector<std::unique_ptr<Process>> out;
    out.reserve(pids.size());
    for (int32_t pid : pids) {
      if (auto err = ctx.Err()) return err;
      out.push_back(std::make_unique<ProcfsProcess>(procfs_, pid));
    }
    return out;
  }

  core::Result<double> HostCPUPercent(const core::Context& ctx) override {
    if (auto err = ctx.Err()) return err;
    const std::string path = opts().root + "/stat";
    auto raw = readAll(path);
    if (!raw.ok()) return raw.error();
    auto f = fields(std::string_view(*raw).substr(0, raw->find('\n')));
    if (f.size() < 5 || f[0] != "cpu") return malformed(path);
    // user nice system idle iowait irq softirq steal; guest time is already inside user.
    uint64_t values[8] = {};
    for (size_t i = 1; i < f.size() && i <= 8; ++i) {
      if (!parseNumber(f[i], values[i - 1])) return malformed(path);
    }
    uint64_t total = 0;
    for (uint64_t v : values) total += v;
    const uint64_t idle = values[3] + values[4];
    std::lock_guard lock(mu_);
    const uint64_t dTotal = total - std::min(total, lastTotal_);
    const uint64_t dIdle = idle - std::min(idle, lastIdle_);
    lastTotal_ = total;
    lastIdle_ = idle;
    if (dTotal == 0) return 0.0;
    const double busy = static_cast<double>(dTotal - std::min(dTotal, dIdle));
    return std::clamp(busy / static_cast<double>(dTotal) * 100, 0.0, 100.0);
  }

  core::Result<HostMemory> HostMemoryInfo(const core::Context& ctx) override {
    if (auto err = ctx.Err()) return err;
    const std::string path = opts().root + "/meminfo";
    auto raw = readAll(path);
    if (!raw.ok()) return raw.error();
    auto kib = [&](std::string_view key) -> std::optional<uint64_t> {
      auto v = lineValue(*raw, key);
      if (!v) return std::nullopt;
      auto f = fields(*v);
      uint64_t n = 0;
      if (f.empty() || !parseNumber(f[0], n)) return std::nullopt;
      return n * 1024;
    };
    auto total = kib("MemTotal");
    if (!total) return malformed(path);
    HostMemory m;
    m.total = *total;
    if (auto available = kib("MemAvailable")) {
      m.available = *available;
    } else {
      // Kernels before 3.14 lack MemAvailable: free memory plus reclaimable caches is the estimate.
      m.available = kib("MemFree").value_or(0) + kib("Buffers").value_or(0) + kib("Cached").value_or(0);
    }
    m.available = std::min(m.available, m.total);
    m.usedPercent =
        m.total ? static_cast<double>(m.total - m.available) / static_cast<double>(m.total) * 100 : 0;
    return m;
  }

  core::Result<uint64_t> HostUptime(const core::Context& ctx) override {
    if (auto err = ctx.Err()) return err;
    const std::string path = opts().root + "/uptime";
    auto raw = readAll(path);
    if (!raw.ok()) return raw.error();
    auto f = fields(*raw);
    if (f.empty()) return malformed(path);
    char* end = nullptr;
    const std::string first(f[0]);
    double seconds = std::strtod(first.c_str(), &end);
    if (end != first.c_str() + first.size() || seconds < 0) return malformed(path);
    return static_cast<uint64_t>(seconds);
  }

 private:
  const ProcfsOptions& opts() const { return procfs_->Options(); }

  std::shared_ptr<Procfs> procfs_;
  std::mutex mu_;
  uint64_t lastTotal_ = 0;
  uint64_t lastIdle_ = 0;
};

}  // namespace

std::string ProcfsStateLetter(char state) {
  switch (state) {
    case 't':  // stopped by a tracer
      return "T";
    case 'D':  // uninterruptible wait, mostly on I/O
      return "W";
    case 'X':  // dead, being reaped
      return "Z";
    default:
      return std::string(1, state);
  }
}

std::unique_ptr<ProcessInfo> NewProcfsProcessInfo(ProcfsOptions options) {
  return std::make_unique<ProcfsProcessInfo>(std::move(options));
}

std::unique_ptr<ProcessInfo> NewProcessInfo() { return NewProcfsProcessInfo(ProcfsOptions{}); }

}  // namespace ostrel::platform
