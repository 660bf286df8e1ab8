#pragma once
// The process tracker: every process the agent has seen start (or has looked up on the system),
// with its command line, executable, parent, working directory, start time and a stable process
// GUID, so that formatters can attach them to the bare process and thread IDs of kernel events.
//
// Entries live in a byte cache bounded to 10 MB (2 shards, no expiry, oldest evicted first when
// full), each stored twice: under the decimal PID and under its UniqueProcessKey. Values are the
// JSON form of ProcessInfo (member names as keys) and are decoded into a fresh ProcessInfo on every
// read, so no caller ever shares an instance through the cache.
//
// Failures degrade to an unknown process: lookups answer std::nullopt; cache write failures are
// logged and otherwise ignored.
//
// Thread-safety: every member of ProcessTracker is safe from any number of threads at once (the
// sessions' processing threads all call it). A look-up followed by a registration is not atomic:
// two threads may register the same unknown PID at once, and both results are equivalent.
//
// Lifetime: GetProcessTracker() creates the process-wide tracker on first call, with the host's
// facilities and the agent ID set at that moment (start-up sets it before any collector runs), and
// keeps it until the process ends. Tests build their own with NewProcessTracker and fakes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/timefmt.h"
#include "core/uuid.h"

namespace ostrel::platform {
class ProcessInfo;
class ThreadInfo;
}  // namespace ostrel::platform

namespace ostrel::agent::utils::bytecache {
class Cache;
}  // namespace ostrel::agent::utils::bytecache

namespace ostrel::agent::collectors {

// What the tracker knows of one process. Every member is optional: empty text, 0 and an absent
// Parent mean unknown. Copies are deep (the parent is copied with its holder).
struct ProcessInfo {
  ProcessInfo() = default;
  ProcessInfo(const ProcessInfo& other);
  ProcessInfo& operator=(const ProcessInfo& other);
  ProcessInfo(ProcessInfo&&) noexcept = default;
  ProcessInfo& operator=(ProcessInfo&&) noexcept = default;
  ~ProcessInfo() = default;

  std::string CommandLine;
  std::string GUID;
  std::string Executable;
  int64_t PID = 0;
  // Second cache key; the GUID when the registering caller had none.
  std::string UniqueProcessKey;
  // One level only: a registered process's parent never has a Parent of its own.
  std::unique_ptr<ProcessInfo> Parent;
  std::string CWD;
  // Not filled by the agent; carried for the readers that set them.
  int64_t ArgsCount = 0;
  std::vector<std::string> Args;
  // Start time in the event time form (UTC, RFC 3339, up to nine fraction digits, "Z").
  std::string Timestamp;

  // JSON with the member names above as keys; members that are empty are left out, except Parent,
  // which a registered process always has (written as null where absent). Fails on a chain of more
  // than 16 parents.
  [[nodiscard]] core::Result<std::string> Marshal() const;
  // Reads what Marshal wrote (unknown keys ignored). Fails on anything else than a JSON object
  // whose members have the types above, and on a chain of more than 16 parents.
  [[nodiscard]] static core::Result<ProcessInfo> Unmarshal(std::string_view json);
};

struct ProcessTrackerOptions {
  // Name of the per-agent process namespace. Required.
  std::string AgentID;
  // The system lookup for processes the tracker has not seen. Required.
  std::shared_ptr<platform::ProcessInfo> Processes;
  // The thread-to-process lookup. Required.
  std::shared_ptr<platform::ThreadInfo> Threads;
  // The start time given to a process whose creation time cannot be read; the system clock when
  // empty.
  std::function<core::SystemTime()> Now;
  // Bound of the cache in megabytes of 1,048,576 bytes.
  int64_t HardMaxCacheSizeMB = 10;
};

class ProcessTracker {
 public:
  ~ProcessTracker();
  ProcessTracker(const ProcessTracker&) = delete;
  ProcessTracker& operator=(const ProcessTracker&) = delete;

  // Stores `info` as the process started at `timestamp` (event time form): sets GUID to
  // ProcessGUID(info.PID, timestamp) and Timestamp to `timestamp`, UniqueProcessKey to the GUID
  // when empty, gives it an empty Parent when it has none and drops the parent's own parent.
  // Returns the info as stored.
  ProcessInfo RegisterNewProcess(ProcessInfo info, std::string_view timestamp);

  // Version-5 UUID in this agent's process namespace of "<timestamp>|<pid>", lower-case 36
  // characters: the same process start always gives the same GUID, a reused PID a new one.
  std::string ProcessGUID(int64_t pid, std::string_view timestamp) const;

  // The cached entry under the decimal PID. When there is none: nothing with `cacheOnly`, else the
  // process as the system describes it now, registered (so cached) from then on; nothing when
  // the system has no such process. A registration of the same PID that another thread makes while
  // the system is asked (a creation event on another session) is kept and returned instead.
  std::optional<ProcessInfo> GetProcessInfo(int64_t pid, bool cacheOnly);

  // Forgets the entry under the decimal PID and under its UniqueProcessKey; nothing happens when
  // the PID is not cached.
  void RemoveProcess(int64_t pid);

  // The process that thread `tid` belongs to. Errors are the system's ("thread does not exist"
  // for an unknown thread), or the fault raised while asking ("unknown error" when it carries no
  // message).
  [[nodiscard]] core::Result<int64_t> GetProcessIDOfThread(int64_t tid);

  // Reads and decodes the entry under `key` (a decimal PID or a UniqueProcessKey); a value that
  // does not decode counts as absent.
  std::optional<ProcessInfo> getProcessFromCache(std::string_view key);

  // Stores `info` under its decimal PID and, when not empty, under its UniqueProcessKey. A value
  // that cannot be serialised is not stored.
  void addProcessToCache(const ProcessInfo& info);

  // What the cache holds now: bytes of its entry storage (within the hard bound) and keys (two per
  // tracked process). For statistics and benchmarks.
  size_t CachedBytes() const;
  size_t CachedKeys() const;

  // The namespace of this agent's process GUIDs.
  const core::Uuid& ProcessNamespace() const { return processNamespace_; }

 private:
  friend core::Result<std::unique_ptr<ProcessTracker>> NewProcessTracker(ProcessTrackerOptions options);
  ProcessTracker(ProcessTrackerOptions options, std::unique_ptr<utils::bytecache::Cache> cache);
  // The system lookup behind GetProcessInfo.
  std::optional<ProcessInfo> getProcessInfo(int64_t pid);
  // What RegisterNewProcess does to `info` before storing it.
  void prepareRegistration(ProcessInfo& info, std::string_view timestamp) const;

  const ProcessTrackerOptions options_;
  const core::Uuid processNamespace_;
  const std::unique_ptr<utils::bytecache::Cache> trackedProcesses_;
};

// The namespace every agent's process namespace derives from.
inline constexpr std::string_view kProcessNamespaceRoot = "51611a83-4d6d-4b8f-852d-84621c5dbaaa";

// Errors: "agent ID must be provided", "process information must be provided", "thread
// information must be provided", and the cache's own.
[[nodiscard]] core::Result<std::unique_ptr<ProcessTracker>> NewProcessTracker(ProcessTrackerOptions options);

// The process-wide tracker on the host's facilities, created on first call (thread-safe). A
// failure to create it is a programming fault and throws.
ProcessTracker& GetProcessTracker();

}  // namespace ostrel::agent::collectors
