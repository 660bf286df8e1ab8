#include "agent/collectors/etw/providers/process.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "agent/collectors/etw/providers/etw_provider.h"
#include "agent/collectors/etw/providers/process_deps.h"
#include "core/log.h"
#include "platform/process_info.h"

namespace ostrel::agent::collectors::etw::providers {

namespace {

// The kernel logger's process enable flag.
constexpr ostrel::etw::EnableFlag kEventTraceFlagProcess = 0x1;
constexpr uint8_t kOpcodeStart = 1;
constexpr uint8_t kOpcodeEnd = 2;

constexpr std::string_view kOwnProvider = "OSTREL-Endpoint";

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view text, size_t& pos, size_t n, int64_t& out) {
  if (pos + n > text.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

void setProcessEventFields(event::ECSEvent& ev, uint16_t code, std::string_view type,
                           std::string_view action) {
  event::EventFields& e = *ev.Event;
  e.Provider.assign(kOwnProvider);
  e.Code = code;
  e.Category = {"process"};
  e.Outcome.assign("success");
  e.Type = {type};
  e.Action.assign(action);
}

void formatProcessCreation(event::ECSEvent& ev, const ProcessDeps& deps) {
  setProcessEventFields(ev, 1, "creation", "process-created");
  ProcessTracker& tracker = deps.tracker();
  event::ProcessFields& process = *ev.Process;
  ev.Ostrel->Process->GUID = tracker.ProcessGUID(process.Pid, ev.Timestamp);

  const core::SystemTime threshold = deps.Now() - kParentAgeThreshold;
  auto executable = getExecutable(*deps.Processes, process.Pid);
  if (!executable.ok() && core::Is(executable.error(), platform::ErrProcessNotExist())) {
    // Gone before its start was seen: whatever the tracker holds under this PID is older, and the
    // parent ID may already name another process.
    tracker.RemoveProcess(process.Pid);
    enrichParent(ev, false, tracker, threshold);
    log::Debug()
        .Int("ProcessID", process.Pid)
        .Int("ParentProcessID", process.Parent->Pid)
        .Msg("Process doesn't exist");
    return;
  }
  // Another failure (access denied to a protected process) leaves the path unknown; an unknown path
  // contradicts nothing.
  const std::string path = executable.ok() ? std::move(*executable) : std::string();
  if (!endsWith(path, process.Name) && process.CommandLine.find(path) == std::string::npos) {
    enrichParent(ev, false, tracker, threshold);
    log::Info()
        .Str("Executable", path)
        .Str("CommandLine", process.CommandLine)
        .Str("Name", process.Name)
        .Msg("Executable from process doesn't match command line");
    return;
  }

  std::optional<ProcessInfo> parent = enrichParent(ev, true, tracker, threshold);
  ProcessInfo info;
  info.PID = process.Pid;
  info.CommandLine = process.CommandLine;
  info.Executable = path;
  info.UniqueProcessKey = getUniqueProcessKey(ev);
  if (parent) info.Parent = std::make_unique<ProcessInfo>(std::move(*parent));
  (void)tracker.RegisterNewProcess(std::move(info), ev.Timestamp);
}

void formatProcessEnd(event::ECSEvent& ev, const ProcessDeps& deps) {
  setProcessEventFields(ev, 5, "end", "process-ended");
  ProcessTracker& tracker = deps.tracker();
  event::ProcessFields& process = *ev.Process;

  std::optional<ProcessInfo> tracked;
  if (const std::string key = getUniqueProcessKey(ev); !key.empty())
    tracked = tracker.getProcessFromCache(key);
  if (!tracked || !isSameProcess(ev, *tracked)) tracked = tracker.GetProcessInfo(process.Pid, true);
  if (!tracked || !isSameProcess(ev, *tracked)) {
    enrichParent(ev, false, tracker, deps.Now() - kParentAgeThreshold);
    return;
  }

  process.CommandLine = tracked->CommandLine;
  process.Executable = tracked->Executable;
  ev.Ostrel->Process->GUID = tracked->GUID;
  tracker.RemoveProcess(process.Pid);

  const int64_t trackedParent = tracked->Parent ? tracked->Parent->PID : 0;
  const int64_t eventParent = process.Parent->Pid;
  if (trackedParent != 0 && eventParent != 0 && trackedParent != eventParent) {
    log::Warn()
        .Int("TrackerParentPID", trackedParent)
        .Int("EventParentPID", eventParent)
        .Msg("Parent PIDs from process tracker and from event are different");
    // The event's parent is only trusted when it was known before this process started.
    if (const auto started = parseEventTime(tracked->Timestamp)) enrichParent(ev, false, tracker, *started);
    return;
  }
  if (tracked->Parent) {
    ev.Ostrel->Process->ParentGUID = tracked->Parent->GUID;
    process.Parent->CommandLine = tracked->Parent->CommandLine;
    process.Parent->Executable = tracked->Parent->Executable;
  }
}

}  // namespace

ProcessDeps resolveProcessDeps(ProcessProviderOptions options) {
  ProcessDeps deps;
  deps.Tracker = options.Tracker;
  deps.Processes = options.Processes ? std::move(options.Processes) : platform::NewProcessInfo();
  deps.Now = options.Now ? std::move(options.Now) : [] { return std::chrono::system_clock::now(); };
  return deps;
}

std::shared_ptr<const Provider> NewProcessProvider(ProcessProviderOptions options) {
  auto p = NewETWProvider("Kernel-Process", "{3d6fa8d0-fe05-11d0-9dda-00c04fd7ba7c}", 0, {});
  if (!p.ok()) return nullptr;
  p->Flags = {kEventTraceFlagProcess};
  // Only process start and end; the kernel logger's rundown and other opcodes say nothing new.
  p->HeaderFilter = [](const ostrel::etw::EventHeader& h) {
    return h.OpCode == kOpcodeStart || h.OpCode == kOpcodeEnd;
  };
  p->Formatter = [deps = std::make_shared<const ProcessDeps>(resolveProcessDeps(std::move(options)))](
                     event::ECSEvent& ev) {
    // Classic kernel events carry no event ID, so the record's code is the opcode.
    switch (ev.Event->Code) {
      case kOpcodeStart:
        formatProcessCreation(ev, *deps);
        break;
      case kOpcodeEnd:
        formatProcessEnd(ev, *deps);
        break;
      default:
        break;
    }
  };
  return std::make_shared<const ETWProvider>(std::move(*p));
}

std::optional<core::SystemTime> parseEventTime(std::string_view text) {
  size_t pos = 0;
  int64_t year, month, day, hour, minute, second;
  if (!digits(text, pos, 4, year) || !expect(text, pos, '-') || !digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !digits(text, pos, 2, day) || !expect(text, pos, 'T') ||
      !digits(text, pos, 2, hour) || !expect(text, pos, ':') || !digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (++n > 9) return std::nullopt;
      nanos = nanos * 10 + (text[pos++] - '0');
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offsetMinutes = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int64_t sign = text[pos++] == '-' ? -1 : 1;
    int64_t oh, om;
    if (!digits(text, pos, 2, oh) || !expect(text, pos, ':') || !digits(text, pos, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offsetMinutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != text.size() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  using namespace std::chrono;
  const auto local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
  return core::SystemTime(duration_cast<core::SystemTime::duration>(
      local.time_since_epoch() - minutes(offsetMinutes) + nanoseconds(nanos)));
}

bool isProcessOldEnough(const ProcessInfo& info, core::SystemTime threshold) {
  if (info.Timestamp.empty()) return false;
  const auto started = parseEventTime(info.Timestamp);
  if (!started) {
    log::Error().Str("Timestamp", info.Timestamp).Msg("Failed to parse timestamp");
    return false;
  }
  return *started < threshold;
}

std::optional<ProcessInfo> enrichParent(event::ECSEvent& record, bool strict, ProcessTracker& tracker,
                                        core::SystemTime threshold) {
  event::ProcessFields& process = *record.Process;
  event::ProcessFields& parentFields = *process.Parent;
  std::optional<ProcessInfo> parent = tracker.GetProcessInfo(parentFields.Pid, !strict);
  if (parent && (strict || isProcessOldEnough(*parent, threshold))) {
    record.Ostrel->Process->ParentGUID = parent->GUID;
    parentFields.CommandLine = parent->CommandLine;
    parentFields.Executable = parent->Executable;
    return parent;
  }
  if (parent) {
    log::Info()
        .Int("ProcessID", process.Pid)
        .Int("ParentProcessID", parentFields.Pid)
        .Str("ParentTimestamp", parent->Timestamp)
        .Msg("Parent process is too young to be sure it's the right one");
    return std::nullopt;
  }
  if (strict) {
    log::Info()
        .Int("ProcessID", process.Pid)
        .Int("ParentProcessID", parentFields.Pid)
        .Msg("Parent process not found");
  }
  return std::nullopt;
}

std::string getUniqueProcessKey(const event::ECSEvent& record) {
  const Properties& properties = record.Action->Properties;
  const auto it = properties.find("UniqueProcessKey");
  if (it == properties.end() || !it->second.IsString()) return {};
  return it->second.AsString() + ":" + std::to_string(record.Process->Pid);
}

bool isSameProcess(const event::ECSEvent& record, const ProcessInfo& info) {
  const std::string key = getUniqueProcessKey(record);
  if (!key.empty() && !info.UniqueProcessKey.empty() && key != info.UniqueProcessKey) return false;
  if (record.Process->CommandLine == info.CommandLine) return true;
  return endsWith(info.Executable, record.Process->Name);
}

core::Result<std::string> getExecutable(platform::ProcessInfo& processes, int64_t pid) {
  // Windows process IDs are 32-bit; anything else names no process.
  if (pid < 0 || pid > std::numeric_limits<int32_t>::max()) return platform::ErrProcessNotExist();
  const core::Context ctx = core::Context::Background();
  auto process = processes.Open(ctx, static_cast<int32_t>(pid));
  if (!process.ok()) return process.error();
  auto path = (*process)->Executable(ctx);
  if (!path.ok()) return path.error();
  if (path->starts_with("\\??\\")) path->erase(0, 4);
  return std::move(*path);
}

}  // namespace ostrel::agent::collectors::etw::providers
