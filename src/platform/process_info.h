#pragma once
// Facts about processes and about the host, for the process tracker, the response plugins, the
// statistics collector and the entry. /proc here; the process and performance APIs on Windows.
//
// A Process is a handle on one process, opened by ID; each fact is read when asked, so a process
// that ends after Open() answers later reads with an error. Opening an ID that no running process
// has fails with an error that core::Is() matches against ErrProcessNotExist().
//
// Thread-safety: a ProcessInfo may be shared between threads. A Process handle belongs to one
// thread at a time (CPUPercent keeps the previous sample).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace ostrel::platform {

// "process does not exist".
const core::Error& ErrProcessNotExist();
// The fact is not available on this platform (the state and the user and group IDs on Windows).
const core::Error& ErrNotImplemented();

struct HostMemory {
  uint64_t total = 0;      // bytes of physical memory
  uint64_t available = 0;  // bytes available for new work without swapping
  double usedPercent = 0;  // (total - available) / total * 100
};

// The facts of one process that a process listing shows, read together. Each is empty when it
// cannot be read (the process ended meanwhile, or the platform lacks it); `ended` tells the first
// case, so that a listing leaves out a process that is gone instead of showing it as zeros.
struct ProcessFacts {
  bool ended = false;
  std::optional<std::string> name;
  std::optional<std::string> commandLine;
  std::optional<int32_t> parent;
  std::optional<int32_t> numThreads;
  std::optional<int64_t> createTime;  // milliseconds since the Unix epoch
  std::optional<std::string> state;
  std::optional<std::vector<int32_t>> uids, gids, groups;
};

class Process {
 public:
  virtual ~Process() = default;

  virtual int32_t Pid() const = 0;
  // Full path of the image. On Windows a kernel prefix "\??\" may remain.
  [[nodiscard]] virtual core::Result<std::string> Executable(const core::Context& ctx) = 0;
  // The parent's process ID.
  [[nodiscard]] virtual core::Result<int32_t> Parent(const core::Context& ctx) = 0;
  // The whole command line as one text, arguments separated by a blank.
  [[nodiscard]] virtual core::Result<std::string> CommandLine(const core::Context& ctx) = 0;
  [[nodiscard]] virtual core::Result<std::string> WorkingDirectory(const core::Context& ctx) = 0;
  // Milliseconds since the Unix epoch.
  [[nodiscard]] virtual core::Result<int64_t> CreateTime(const core::Context& ctx) = 0;
  // The image name.
  [[nodiscard]] virtual core::Result<std::string> Name(const core::Context& ctx) = 0;
  [[nodiscard]] virtual core::Result<int32_t> NumThreads(const core::Context& ctx) = 0;
  // One letter: R running, S sleeping, T stopped, I idle, Z zombie, W waiting (uninterruptible),
  // L locked; another letter when the system reports one outside this set.
  [[nodiscard]] virtual core::Result<std::string> State(const core::Context& ctx) = 0;
  // Real, effective, saved and file-system IDs, in that order.
  [[nodiscard]] virtual core::Result<std::vector<int32_t>> UIDs(const core::Context& ctx) = 0;
  [[nodiscard]] virtual core::Result<std::vector<int32_t>> GIDs(const core::Context& ctx) = 0;
  // Supplementary group IDs.
  [[nodiscard]] virtual core::Result<std::vector<int32_t>> Groups(const core::Context& ctx) = 0;
  // Ends the process (SIGKILL here; TerminateProcess with exit code 1 on Windows).
  [[nodiscard]] virtual core::Error Terminate(const core::Context& ctx) = 0;
  // Percent of one CPU used since the previous call on this handle; the first call starts the
  // measurement and answers 0.
  [[nodiscard]] virtual core::Result<double> CPUPercent(const core::Context& ctx) = 0;
  // Resident memory in bytes.
  [[nodiscard]] virtual core::Result<uint64_t> ResidentMemory(const core::Context& ctx) = 0;

  // Name, CommandLine, Parent, NumThreads, CreateTime, State, UIDs, GIDs and Groups at once. A
  // facility may read the system's records once for all of them (/proc here, where asking fact by
  // fact reads the same files again and again); by default each fact is asked for in turn.
  [[nodiscard]] virtual ProcessFacts Facts(const core::Context& ctx) {
    ProcessFacts f;
    auto take = [&f](auto result, auto& field) {
      if (result.ok()) {
        field = std::move(*result);
      } else if (core::Is(result.error(), ErrProcessNotExist())) {
        f.ended = true;
      }
    };
    take(Name(ctx), f.name);
    take(CommandLine(ctx), f.commandLine);
    take(Parent(ctx), f.parent);
    take(NumThreads(ctx), f.numThreads);
    take(CreateTime(ctx), f.createTime);
    take(State(ctx), f.state);
    take(UIDs(ctx), f.uids);
    take(GIDs(ctx), f.gids);
    take(Groups(ctx), f.groups);
    return f;
  }
};

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;

  // The calling process's ID.
  virtual int32_t SelfPid() const = 0;
  [[nodiscard]] virtual core::Result<std::unique_ptr<Process>> Open(const core::Context& ctx,
                                                                    int32_t pid) = 0;
  // Every process, in the facility's order (ascending IDs here); those that end meanwhile are left
  // out.
  [[nodiscard]] virtual core::Result<std::vector<std::unique_ptr<Process>>> List(
      const core::Context& ctx) = 0;
  // All CPUs combined, percent busy since the previous call; the first call measures since boot.
  [[nodiscard]] virtual core::Result<double> HostCPUPercent(const core::Context& ctx) = 0;
  [[nodiscard]] virtual core::Result<HostMemory> HostMemoryInfo(const core::Context& ctx) = 0;
  // Seconds since boot.
  [[nodiscard]] virtual core::Result<uint64_t> HostUptime(const core::Context& ctx) = 0;
};

// The host's facility.
std::unique_ptr<ProcessInfo> NewProcessInfo();

}  // namespace ostrel::platform
