#pragma once
// A scripted process table for tests of the callers of ProcessInfo. Handles read the table when
// asked, so a process removed after Open() answers with "process does not exist"; Terminate()
// removes the process and is recorded.
//
// Thread-safety: safe from any thread (one mutex over the table).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_info.h"

namespace ostrel::platform::fake {

struct FakeProcess {
  int32_t pid = 0;
  int32_t ppid = 0;
  std::string executable{};
  std::string commandLine{};
  std::string workingDirectory{};
  std::string name{};
  int64_t createTimeMillis = 0;
  int32_t numThreads = 1;
  std::string state = "S";
  std::vector<int32_t> uids{}, gids{}, groups{};
  uint64_t residentBytes = 0;
  // Successive CPUPercent answers after the first call (which answers 0); the last one repeats.
  std::vector<double> cpuPercents{};
};

class FakeProcessInfo : public ProcessInfo {
 public:
  explicit FakeProcessInfo(int32_t selfPid = 1) : selfPid_(selfPid) {}

  void Add(FakeProcess p);
  void Remove(int32_t pid);
  // Every call of `operation` ("Open", "List", "Executable", "Parent", ... by method name) fails
  // with `err` until cleared with an empty error.
  void SetFailure(const std::string& operation, core::Error err);
  void SetHostCPUPercents(std::vector<double> percents);
  void SetHostMemory(HostMemory m);
  void SetHostUptime(uint64_t seconds);
  // PIDs passed to Terminate, in call order.
  std::vector<int32_t> Terminated() const;

  int32_t SelfPid() const override { return selfPid_; }
  core::Result<std::unique_ptr<Process>> Open(const core::Context& ctx, int32_t pid) override;
  core::Result<std::vector<std::unique_ptr<Process>>> List(const core::Context& ctx) override;
  core::Result<double> HostCPUPercent(const core::Context& ctx) override;
  core::Result<HostMemory> HostMemoryInfo(const core::Context& ctx) override;
  core::Result<uint64_t> HostUptime(const core::Context& ctx) override;

  // Used by the handles.
  core::Error Failure(const std::string& operation) const;
  std::optional<FakeProcess> Lookup(int32_t pid) const;
  core::Error Kill(int32_t pid);

 private:
  const int32_t selfPid_;
  mutable std::mutex mu_;
  std::map<int32_t, FakeProcess> table_;
  std::map<std::string, core::Error> failures_;
  std::vector<int32_t> terminated_;
  std::vector<double> hostCPU_;
  size_t hostCPUCalls_ = 0;
  HostMemory memory_;
  uint64_t uptime_ = 0;
};

}  // namespace ostrel::platform::fake
