#include "agent/collectors/etw/providers/thread.h"

#include <string>
#include <string_view>
#include <vector>

#include "agent/collectors/etw/providers/etw_provider.h"
#include "agent/collectors/etw/providers/process_deps.h"
#include "agent/utils/coerce.h"
#include "agent/utils/filter.h"

namespace ostrel::agent::collectors::etw::providers {

namespace {

using utils::Condition;
using utils::ConditionStartsWith;

constexpr std::string_view kOwnProvider = "OSTREL-Endpoint";

// Processes that start threads in others as part of their ordinary work.
const std::vector<utils::ValueFilter>& creatingProcessExclusions() {
  static const std::vector<utils::ValueFilter> kFilters{{
      {},
      {
          Condition{"c:\\windows\\system32\\wbem\\wmiprvse.exe", ConditionStartsWith},
          Condition{"c:\\windows\\system32\\svchost.exe", ConditionStartsWith},
          Condition{"c:\\windows\\system32\\wininit.exe", ConditionStartsWith},
          Condition{"c:\\windows\\system32\\csrss.exe", ConditionStartsWith},
          Condition{"c:\\windows\\system32\\services.exe", ConditionStartsWith},
          Condition{"c:\\windows\\system32\\winlogon.exe", ConditionStartsWith},
          Condition{"c:\\program files (x86)\\google\\chrome\\application\\chrome.exe", ConditionStartsWith},
          Condition{"c:\\program files\\google\\chrome\\application\\chrome.exe", ConditionStartsWith},
          Condition{"c:\\windows\\system32\\audiodg.exe", ConditionStartsWith},
      },
  }};
  return kFilters;
}

// Processes whose threads are routinely started from outside (the browser's own broker).
const std::vector<utils::ValueFilter>& receivingProcessExclusions() {
  static const std::vector<utils::ValueFilter> kFilters{{
      {},
      {
          Condition{"c:\\program files (x86)\\google\\chrome\\application\\chrome.exe", ConditionStartsWith},
          Condition{"c:\\program files\\google\\chrome\\application\\chrome.exe", ConditionStartsWith},
      },
  }};
  return kFilters;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool passes(const ProcessInfo& info, const std::vector<utils::ValueFilter>& filters) {
  return utils::ValueMatchesFilter(core::Value(lower(info.CommandLine)), filters);
}

// A decimal text; anything else counts as 0, as does a value beyond 32 bits (no such process).
uint32_t readPid(const std::string& text) {
  if (text.empty() || text.size() > 10) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v > UINT32_MAX ? 0 : static_cast<uint32_t>(v);
}

int64_t parentOf(const ProcessInfo& info) { return info.Parent ? info.Parent->PID : 0; }

bool threadPropertiesFilter(const ProcessDeps& deps, const ostrel::etw::Event& event,
                            Properties& properties) {
  const auto it = properties.find("ProcessID");
  if (it == properties.end() || !it->second.IsString()) return false;
  const uint32_t receiving = readPid(it->second.AsString());
  const uint32_t creating = event.Header.ProcessID;
  if (receiving == creating) return false;

  ProcessTracker& tracker = deps.tracker();
  const std::optional<ProcessInfo> creator = tracker.GetProcessInfo(creating, false);
  if (creator && !passes(*creator, creatingProcessExclusions())) return false;
  const std::optional<ProcessInfo> receiver = tracker.GetProcessInfo(receiving, false);
  if (receiver && !passes(*receiver, receivingProcessExclusions())) return false;
  if (creator && receiver) {
    // An unknown parent (0) is no evidence of kinship: two processes whose parents are both unknown
    // are not siblings.
    const int64_t receiverParent = parentOf(*receiver);
    if (receiverParent != 0 && (receiverParent == parentOf(*creator) || receiverParent == creator->PID)) {
      return false;
    }
  }
  properties.insert_or_assign("sourcePID", core::Value(static_cast<int64_t>(creating)));
  properties.insert_or_assign("sourceThreadID", core::Value(static_cast<int64_t>(event.Header.ThreadID)));
  return true;
}

void setTargetProcess(event::ECSEvent& ev, ProcessTracker& tracker) {
  event::ProcessFields& process = *ev.Process;
  event::OstrelExtendedProcessFields& target = *ev.Ostrel->TargetProcess;
  if (process.Pid != 0) {
    target.Process->Pid = process.Pid;
    if (const auto info = tracker.GetProcessInfo(process.Pid, false)) {
      target.Process->CommandLine = info->CommandLine;
      target.Process->Parent->Pid = parentOf(*info);
      target.Ostrel->GUID = info->GUID;
    }
  }
  if (process.Thread->ID != 0) target.Process->Thread->ID = process.Thread->ID;
}

// Takes the integer property `name` out of the map; 0 when absent.
int64_t takeInt(Properties& properties, std::string_view name) {
  const auto it = properties.find(name);
  if (it == properties.end()) return 0;
  const int64_t v = utils::AsInt(it->second);
  properties.erase(it);
  return v;
}

void setSourceProcess(event::ECSEvent& ev, ProcessTracker& tracker) {
  Properties& properties = ev.Action->Properties;
  event::ProcessFields& process = *ev.Process;
  event::OstrelExtendedProcessFields& source = *ev.Ostrel->SourceProcess;
  const int64_t pid = takeInt(properties, "sourcePID");
  const int64_t tid = takeInt(properties, "sourceThreadID");
  source.Process->Pid = pid;
  source.Process->Thread->ID = tid;
  process.Pid = pid;
  process.Thread->ID = tid;
  if (const auto info = tracker.GetProcessInfo(pid, false)) {
    source.Process->CommandLine = info->CommandLine;
    source.Process->Parent->Pid = parentOf(*info);
    source.Ostrel->GUID = info->GUID;
    process.CommandLine = info->CommandLine;
    process.Parent->Pid = parentOf(*info);
  } else {
    process.CommandLine.clear();
    process.Parent->Pid = 0;
  }
}

void threadFormatter(const ProcessDeps& deps, event::ECSEvent& ev) {
  event::EventFields& e = *ev.Event;
  e.Provider.assign(kOwnProvider);
  e.Code = 8;
  e.Category = {"process"};
  e.Type = {"creation"};
  e.Action.assign("remote-thread-created");
  e.Outcome.assign("success");
  setTargetProcess(ev, deps.tracker());
  setSourceProcess(ev, deps.tracker());
}

}  // namespace

std::shared_ptr<const Provider> NewThreadProvider(uint32_t ownPid, ProcessProviderOptions options) {
  auto p =
      NewETWProvider("Microsoft-Windows-Kernel-Process", "{22fb2cd6-0e7b-422b-a0c7-2fad1fd0e716}", 0x20, {3});
  if (!p.ok()) return nullptr;
  auto deps = std::make_shared<const ProcessDeps>(resolveProcessDeps(std::move(options)));
  p->PropertiesFilter = [deps](const ostrel::etw::Event& event, Properties& properties) {
    return threadPropertiesFilter(*deps, event, properties);
  };
  p->Formatter = [deps](event::ECSEvent& ev) { threadFormatter(*deps, ev); };
  return std::make_shared<const ThreadProvider>(std::move(*p), ownPid);
}

}  // namespace ostrel::agent::collectors::etw::providers
