#include "platform/fake/process_info_fake.h"

namespace ostrel::platform::fake {
namespace {

class FakeHandle : public Process {
 public:
  // `owner` outlives every handle it gives out (tests keep the fake for their whole duration).
  FakeHandle(FakeProcessInfo* owner, int32_t pid) : owner_(owner), pid_(pid) {}

  int32_t Pid() const override { return pid_; }

  core::Result<std::string> Executable(const core::Context& ctx) override {
    return read<std::string>(ctx, "Executable", [](const FakeProcess& p) { return p.executable; });
  }
  core::Result<int32_t> Parent(const core::Context& ctx) override {
    return read<int32_t>(ctx, "Parent", [](const FakeProcess& p) { return p.ppid; });
  }
  core::Result<std::string> CommandLine(const core::Context& ctx) override {
    return read<std::string>(ctx, "CommandLine", [](const FakeProcess& p) { return p.commandLine; });
  }
  core::Result<std::string> WorkingDirectory(const core::Context& ctx) override {
    return read<std::string>(ctx, "WorkingDirectory",
                             [](const FakeProcess& p) { return p.workingDirectory; });
  }
  core::Result<int64_t> CreateTime(const core::Context& ctx) override {
    return read<int64_t>(ctx, "CreateTime", [](const FakeProcess& p) { return p.createTimeMillis; });
  }
  core::Result<std::string> Name(const core::Context& ctx) override {
    return read<std::string>(ctx, "Name", [](const FakeProcess& p) { return p.name; });
  }
  core::Result<int32_t> NumThreads(const core::Context& ctx) override {
    return read<int32_t>(ctx, "NumThreads", [](const FakeProcess& p) { return p.numThreads; });
  }
  core::Result<std::string> State(const core::Context& ctx) override {
    return read<std::string>(ctx, "State", [](const FakeProcess& p) { return p.state; });
  }
  core::Result<std::vector<int32_t>> UIDs(const core::Context& ctx) override {
    return read<std::vector<int32_t>>(ctx, "UIDs", [](const FakeProcess& p) { return p.uids; });
  }
  core::Result<std::vector<int32_t>> GIDs(const core::Context& ctx) override {
    return read<std::vector<int32_t>>(ctx, "GIDs", [](const FakeProcess& p) { return p.gids; });
  }
  core::Result<std::vector<int32_t>> Groups(const core::Context& ctx) override {
    return read<std::vector<int32_t>>(ctx, "Groups", [](const FakeProcess& p) { return p.groups; });
  }
  core::Error Terminate(const core::Context& ctx) override {
    if (auto err = ctx.Err()) return err;
    if (auto err = owner_->Failure("Terminate")) return err;
    return owner_->Kill(pid_);
  }
  core::Result<double> CPUPercent(const core::Context& ctx) override {
    auto percents =
        read<std::vector<double>>(ctx, "CPUPercent", [](const FakeProcess& p) { return p.cpuPercents; });
    if (!percents.ok()) return percents.error();
    const size_t call = cpuCalls_++;
    if (call == 0 || percents->empty()) return 0.0;
    return (*percents)[std::min(call - 1, percents->size() - 1)];
  }
  core::Result<uint64_t> ResidentMemory(const core::Context& ctx) override {
    return read<uint64_t>(ctx, "ResidentMemory", [](const FakeProcess& p) { return p.residentBytes; });
  }

 private:
  template <class T, class F>
  core::Result<T> read(const core::Context& ctx, const std::string& op, F pick) {
    if (auto err = ctx.Err()) return err;
    if (auto err = owner_->Failure(op)) return err;
    auto p = owner_->Lookup(pid_);
    if (!p) return ErrProcessNotExist();
    return pick(*p);
  }

  FakeProcessInfo* owner_;
  int32_t pid_;
  size_t cpuCalls_ = 0;
};

}  // namespace

void FakeProcessInfo::Add(FakeProcess p) {
  std::lock_guard lock(mu_);
  table_[p.pid] = std::move(p);
}

void FakeProcessInfo::Remove(int32_t pid) {
  std::lock_guard lock(mu_);
  table_.erase(pid);
}

void FakeProcessInfo::SetFailure(const std::string& operation, core::Error err) {
  std::lock_guard lock(mu_);
  if (err) {
    failures_[operation] = std::move(err);
  } else {
    failures_.erase(operation);
  }
}

void FakeProcessInfo::SetHostCPUPercents(std::vector<double> percents) {
  std::lock_guard lock(mu_);
  hostCPU_ = std::move(percents);
  hostCPUCalls_ = 0;
}

void FakeProcessInfo::SetHostMemory(HostMemory m) {
  std::lock_guard lock(mu_);
  memory_ = m;
}

void FakeProcessInfo::SetHostUptime(uint64_t seconds) {
  std::lock_guard lock(mu_);
  uptime_ = seconds;
}

std::vector<int32_t> FakeProcessInfo::Terminated() const {
  std::lock_guard lock(mu_);
  return terminated_;
}

core::Error FakeProcessInfo::Failure(const std::string& operation) const {
  std::lock_guard lock(mu_);
  auto it = failures_.find(operation);
  return it == failures_.end() ? core::Error() : it->second;
}

std::optional<FakeProcess> FakeProcessInfo::Lookup(int32_t pid) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(pid);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

core::Error FakeProcessInfo::Kill(int32_t pid) {
  std::lock_guard lock(mu_);
  terminated_.push_back(pid);
  if (table_.erase(pid) == 0) return ErrProcessNotExist();
  return {};
}

core::Result<std::unique_ptr<Process>> FakeProcessInfo::Open(const core::Context& ctx, int32_t pid) {
  if (auto err = ctx.Err()) return err;
  if (auto err = Failure("Open")) return err;
  if (!Lookup(pid)) return ErrProcessNotExist();
  return std::unique_ptr<Process>(std::make_unique<FakeHandle>(this, pid));
}

core::Result<std::vector<std::unique_ptr<Process>>> FakeProcessInfo::List(const core::Context& ctx) {
  if (auto err = ctx.Err()) return err;
  if (auto err = Failure("List")) return err;
  std::vector<int32_t> pids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [pid, p] : table_) pids.push_back(pid);
  }
  std::vector<std::unique_ptr<Process>> out;
  for (int32_t pid : pids) out.push_back(std::make_unique<FakeHandle>(this, pid));
  return out;
}

core::Result<double> FakeProcessInfo::HostCPUPercent(const core::Context& ctx) {
  if (auto err = ctx.Err()) return err;
  if (auto err = Failure("HostCPUPercent")) return err;
  std::lock_guard lock(mu_);
  if (hostCPU_.empty()) return 0.0;
  return hostCPU_[std::min(hostCPUCalls_++, hostCPU_.size() - 1)];
}

core::Result<HostMemory> FakeProcessInfo::HostMemoryInfo(const core::Context& ctx) {
  if (auto err = ctx.Err()) return err;
  if (auto err = Failure("HostMemoryInfo")) return err;
  std::lock_guard lock(mu_);
  return memory_;
}

core::Result<uint64_t> FakeProcessInfo::HostUptime(const core::Context& ctx) {
  if (auto err = ctx.Err()) return err;
  if (auto err = Failure("HostUptime")) return err;
  std::lock_guard lock(mu_);
  return uptime_;
}

}  // namespace ostrel::platform::fake
