#include "agent/collectors/process_tracker.h"

#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "agent/config/identity.h"
#include "agent/utils/bytecache/bytecache.h"
#include "core/context.h"
#include "core/log.h"
#include "core/value.h"
#include "json/json.h"
#include "platform/process_info.h"
#include "platform/thread_info.h"

template <>
struct ostrel::json::Record<ostrel::agent::collectors::ProcessInfo> {
  using P = ostrel::agent::collectors::ProcessInfo;
  static constexpr std::string_view kName = "collectors.ProcessInfo";
  static constexpr FieldDesc kFields[] = {
      Field<&P::CommandLine, "CommandLine">(),
      Field<&P::GUID, "GUID">(),
      Field<&P::Executable, "Executable">(),
      Field<&P::PID, "PID">(),
      Field<&P::UniqueProcessKey, "UniqueProcessKey">(),
      // Kept when empty: a registered process always has a parent, known or not.
      Field<&P::Parent, "Parent", kAlways>(),
      Field<&P::CWD, "CWD">(),
      Field<&P::ArgsCount, "ArgsCount">(),
      Field<&P::Args, "Args">(),
      Field<&P::Timestamp, "Timestamp">(),
  };
};

namespace ostrel::agent::collectors {
namespace {

// Registered processes carry one parent level; a longer chain only comes from a caller storing one
// itself, and is bounded so that neither writing nor reading it recurses without limit.
constexpr int kMaxParentDepth = 16;

// Cache settings: entries never expire (2147483647 seconds), no clean-up pass runs, and the
// initial sizing is for 1000 entries of 500 bytes.
constexpr int64_t kNoExpirySeconds = std::numeric_limits<int32_t>::max();

bool parentChainWithin(const ProcessInfo& info, int limit) {
  int depth = 0;
  for (const ProcessInfo* p = info.Parent.get(); p != nullptr; p = p->Parent.get()) {
    if (++depth > limit) return false;
  }
  return true;
}

bool readText(const core::Value::Map& m, std::string_view key, std::string& out) {
  auto it = m.find(key);
  if (it == m.end() || it->second.IsNull()) return true;
  if (!it->second.IsString()) return false;
  out = it->second.AsString();
  return true;
}

bool readInt(const core::Value::Map& m, std::string_view key, int64_t& out) {
  auto it = m.find(key);
  if (it == m.end() || it->second.IsNull()) return true;
  if (it->second.IsInt()) {
    out = it->second.AsInt();
    return true;
  }
  return false;
}

bool fromValue(const core::Value& v, ProcessInfo& info, int depth) {
  if (!v.IsMap()) return false;
  const core::Value::Map& m = v.AsMap();
  if (!readText(m, "CommandLine", info.CommandLine) || !readText(m, "GUID", info.GUID) ||
      !readText(m, "Executable", info.Executable) || !readInt(m, "PID", info.PID) ||
      !readText(m, "UniqueProcessKey", info.UniqueProcessKey) || !readText(m, "CWD", info.CWD) ||
      !readInt(m, "ArgsCount", info.ArgsCount) || !readText(m, "Timestamp", info.Timestamp)) {
    return false;
  }
  if (auto it = m.find("Args"); it != m.end() && !it->second.IsNull()) {
    if (!it->second.IsList()) return false;
    for (const core::Value& a : it->second.AsList()) {
      if (!a.IsString()) return false;
      info.Args.push_back(a.AsString());
    }
  }
  if (auto it = m.find("Parent"); it != m.end() && !it->second.IsNull()) {
    if (depth >= kMaxParentDepth) return false;
    auto parent = std::make_unique<ProcessInfo>();
    if (!fromValue(it->second, *parent, depth + 1)) return false;
    info.Parent = std::move(parent);
  }
  return true;
}

core::Error decodeError() {
  static const core::Error kErr = core::Error::New("process information is not a valid ProcessInfo object");
  return kErr;
}

}  // namespace

ProcessInfo::ProcessInfo(const ProcessInfo& other)
    : CommandLine(other.CommandLine),
      GUID(other.GUID),
      Executable(other.Executable),
      PID(other.PID),
      UniqueProcessKey(other.UniqueProcessKey),
      Parent(other.Parent ? std::make_unique<ProcessInfo>(*other.Parent) : nullptr),
      CWD(other.CWD),
      ArgsCount(other.ArgsCount),
      Args(other.Args),
      Timestamp(other.Timestamp) {}

ProcessInfo& ProcessInfo::operator=(const ProcessInfo& other) {
  if (this != &other) *this = ProcessInfo(other);
  return *this;
}

core::Result<std::string> ProcessInfo::Marshal() const {
  if (!parentChainWithin(*this, kMaxParentDepth)) {
    return core::Error::New("process information has more than 16 parent levels");
  }
  return json::JSONMarshal(*this);
}

core::Result<ProcessInfo> ProcessInfo::Unmarshal(std::string_view json) {
  core::Value v;
  if (core::Error err = json::Decode(json, v)) return err;
  ProcessInfo info;
  if (!fromValue(v, info, 0)) return decodeError();
  return info;
}

core::Result<std::unique_ptr<ProcessTracker>> NewProcessTracker(ProcessTrackerOptions options) {
  if (options.AgentID.empty()) return core::Error::New("agent ID must be provided");
  if (!options.Processes) return core::Error::New("process information must be provided");
  if (!options.Threads) return core::Error::New("thread information must be provided");
  if (!options.Now) options.Now = [] { return std::chrono::system_clock::now(); };

  utils::bytecache::Config config;
  config.Shards = 2;
  config.LifeWindow = std::chrono::seconds(kNoExpirySeconds);
  config.CleanWindow = core::Duration(0);
  config.MaxEntriesInWindow = 1000;
  config.MaxEntrySize = 500;
  config.HardMaxCacheSize = options.HardMaxCacheSizeMB;
  config.StatsEnabled = false;
  config.Logger = utils::bytecache::StdoutLogger();
  auto cache = utils::bytecache::New(core::Context::Background(), std::move(config));
  if (!cache.ok()) return cache.error();
  return std::unique_ptr<ProcessTracker>(new ProcessTracker(std::move(options), std::move(*cache)));
}

ProcessTracker::ProcessTracker(ProcessTrackerOptions options, std::unique_ptr<utils::bytecache::Cache> cache)
    : options_(std::move(options)),
      processNamespace_(
          core::Uuid::NewV5(core::Uuid::Parse(kProcessNamespaceRoot).value(), options_.AgentID)),
      trackedProcesses_(std::move(cache)) {}

ProcessTracker::~ProcessTracker() = default;

std::string ProcessTracker::ProcessGUID(int64_t pid, std::string_view timestamp) const {
  std::string name;
  name.reserve(timestamp.size() + 21);
  name.append(timestamp);
  name.push_back('|');
  name.append(std::to_string(pid));
  return core::Uuid::NewV5(processNamespace_, name).String();
}

void ProcessTracker::prepareRegistration(ProcessInfo& info, std::string_view timestamp) const {
  info.GUID = ProcessGUID(info.PID, timestamp);
  info.Timestamp = std::string(timestamp);
  if (info.UniqueProcessKey.empty()) info.UniqueProcessKey = info.GUID;
  if (!info.Parent) {
    info.Parent = std::make_unique<ProcessInfo>();
  } else {
    info.Parent->Parent.reset();
  }
}

ProcessInfo ProcessTracker::RegisterNewProcess(ProcessInfo info, std::string_view timestamp) {
  prepareRegistration(info, timestamp);
  addProcessToCache(info);
  return info;
}

std::optional<ProcessInfo> ProcessTracker::GetProcessInfo(int64_t pid, bool cacheOnly) {
  if (auto cached = getProcessFromCache(std::to_string(pid))) return cached;
  if (cacheOnly) return std::nullopt;
  return getProcessInfo(pid);
}

void ProcessTracker::RemoveProcess(int64_t pid) {
  const std::string key = std::to_string(pid);
  const std::optional<ProcessInfo> info = getProcessFromCache(key);
  if (!info) return;
  if (core::Error err = trackedProcesses_->Delete(key)) {
    log::Debug().Err(err).Msg("Impossible to remove process from cache");
  }
  // The second key may already have gone on its own (the two keys can sit in different shards, and
  // eviction takes each shard's oldest): nothing is left to undo then.
  if (!info->UniqueProcessKey.empty()) (void)trackedProcesses_->Delete(info->UniqueProcessKey);
}

core::Result<int64_t> ProcessTracker::GetProcessIDOfThread(int64_t tid) {
  // The lookup runs on a session's processing thread: a fault in it must come back as this
  // event's error, never leave the callback.
  try {
    auto thread = options_.Threads->OpenThread(tid);
    if (!thread.ok()) {
      log::Debug().Int("thread_handle", tid).Err(thread.error()).Msg("Impossible to open thread");
      return thread.error();
    }
    auto pid = (*thread)->ProcessID();
    if (!pid.ok()) {
      log::Debug().Err(pid.error()).Msg("Impossible to retrieve process id for thread");
      return pid.error();
    }
    return *pid;
  } catch (const std::exception& e) {
    return core::Error::New(e.what());
  } catch (...) {
    return core::Error::New("unknown error");
  }
}

size_t ProcessTracker::CachedBytes() const { return trackedProcesses_->Capacity(); }

size_t ProcessTracker::CachedKeys() const { return trackedProcesses_->Len(); }

std::optional<ProcessInfo> ProcessTracker::getProcessFromCache(std::string_view key) {
  auto value = trackedProcesses_->Get(key);
  if (!value.ok()) return std::nullopt;
  auto info = ProcessInfo::Unmarshal(*value);
  if (!info.ok()) return std::nullopt;
  return std::move(*info);
}

void ProcessTracker::addProcessToCache(const ProcessInfo& info) {
  auto value = info.Marshal();
  if (!value.ok()) {
    log::Warn().Err(value.error()).Msg("Impossible to add process to cache");
    return;
  }
  if (core::Error err = trackedProcesses_->Set(std::to_string(info.PID), *value)) {
    log::Warn().Err(err).Msg("Impossible to add process to cache");
  }
  if (!info.UniqueProcessKey.empty()) {
    if (core::Error err = trackedProcesses_->Set(info.UniqueProcessKey, *value)) {
      log::Warn().Err(err).Msg("Impossible to add process to cache");
    }
  }
}

std::optional<ProcessInfo> ProcessTracker::getProcessInfo(int64_t pid) {
  const core::Context ctx = core::Context::Background();
  // Windows process IDs are 32-bit; anything else names no process.
  auto process = pid < 0 || pid > std::numeric_limits<int32_t>::max()
                     ? core::Result<std::unique_ptr<platform::Process>>(platform::ErrProcessNotExist())
                     : options_.Processes->Open(ctx, static_cast<int32_t>(pid));
  if (!process.ok()) {
    log::Debug().Err(process.error()).Msg("Impossible to get process");
    return std::nullopt;
  }
  platform::Process& p = **process;

  ProcessInfo info;
  info.PID = pid;
  if (auto cmd = p.CommandLine(ctx); cmd.ok()) {
    info.CommandLine = std::move(*cmd);
  } else {
    log::Debug().Err(cmd.error()).Msg("Impossible to get command line");
  }
  if (auto exe = p.Executable(ctx); exe.ok()) info.Executable = std::move(*exe);
  int64_t ppid = 0;
  if (auto parent = p.Parent(ctx); parent.ok()) {
    ppid = *parent;
  } else {
    log::Debug().Err(parent.error()).Msg("Impossible to get parent process");
  }
  if (auto cwd = p.WorkingDirectory(ctx); cwd.ok()) {
    info.CWD = std::move(*cwd);
  } else {
    log::Debug().Err(cwd.error()).Msg("Impossible to get working directory");
  }
  core::SystemTime started = options_.Now();
  if (auto created = p.CreateTime(ctx); created.ok() && *created > 0) {
    started = core::SystemTime(std::chrono::milliseconds(*created));
  }
  info.Parent = std::make_unique<ProcessInfo>();
  info.Parent->PID = ppid;
  const std::string timestamp = core::FormatEventTime(started);
  prepareRegistration(info, timestamp);

  // The system's view must not replace a registration made while it was being read: a creation
  // event handled meanwhile on another session carries the event's start time, and the GUID its
  // record was sent with; overwriting it would link the process's children to a GUID no record has.
  const std::string key = std::to_string(pid);
  auto value = info.Marshal();
  if (!value.ok()) {
    log::Warn().Err(value.error()).Msg("Impossible to add process to cache");
    return info;
  }
  auto added = trackedProcesses_->Add(key, *value);
  if (!added.ok()) {
    log::Warn().Err(added.error()).Msg("Impossible to add process to cache");
    return info;
  }
  if (!*added) {
    if (auto registered = getProcessFromCache(key)) return registered;
    return info;
  }
  if (core::Error err = trackedProcesses_->Set(info.UniqueProcessKey, *value)) {
    log::Warn().Err(err).Msg("Impossible to add process to cache");
  }
  return info;
}

ProcessTracker& GetProcessTracker() {
  static ProcessTracker* const tracker = [] {
    ProcessTrackerOptions options;
    options.AgentID = *config::AgentID();
    options.Processes = platform::NewProcessInfo();
    options.Threads = platform::NewThreadInfo();
    auto created = NewProcessTracker(std::move(options));
    if (!created.ok()) throw std::logic_error("process tracker: " + created.error().Message());
    // Kept until the process ends: session threads may still be looking up while statics are
    // being destroyed.
    return created->release();
  }();
  return *tracker;
}

}  // namespace ostrel::agent::collectors
