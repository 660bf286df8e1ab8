#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/arql/plugins/plugins.h"
#include "core/log.h"

namespace ostrel::agent::arql::plugins {
namespace {

Value intList(const std::vector<int32_t>& ids) {
  List out;
  out.reserve(ids.size());
  for (int32_t id : ids) out.emplace_back(static_cast<int64_t>(id));
  return out;
}

// Each fact that cannot be read (the process ended meanwhile, or the platform lacks it) keeps its
// zero value.
template <class T, class U>
void readInto(std::optional<T> fact, U& field) {
  if (fact) field = std::move(*fact);
}

// Nothing for a process that ended after the enumeration: its row would be all zeros.
std::optional<ProcessResult> describe(platform::Process& p, const core::Context& ctx,
                                      const std::set<int32_t>& live) {
  ProcessResult r;
  r.Pid = p.Pid();
  platform::ProcessFacts facts = p.Facts(ctx);
  if (facts.ended) return std::nullopt;
  readInto(std::move(facts.name), r.Name);
  readInto(std::move(facts.commandLine), r.CommandLine);
  const int32_t parent = facts.parent.value_or(0);
  r.Parent = live.contains(parent) ? parent : 0;
  readInto(facts.numThreads, r.NumThreads);
  readInto(facts.createTime, r.CreateTime);
  r.Status = StatusName(facts.state.value_or(""));
  readInto(std::move(facts.uids), r.UIDs);
  readInto(std::move(facts.gids), r.GIDs);
  readInto(std::move(facts.groups), r.Groups);
  return r;
}

Value failureRow(std::string error) {
  ProcessResult r;
  r.Failed = true;
  r.Error = std::move(error);
  return r.ToRow();
}

}  // namespace

std::string StatusName(const std::string& state) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"R", "Running"}, {"S", "Sleep"}, {"T", "Stop"}, {"I", "Idle"},
      {"Z", "Zombie "}, {"W", "Wait"},  {"L", "Lock"},
  };
  for (const auto& [letter, name] : kNames) {
    if (state == letter) return name;
  }
  return "";
}

Value ProcessResult::ToRow() const {
  return Dict{{"Failed", Failed},
              {"Error", Error},
              {"Name", Name},
              {"CommandLine", CommandLine},
              {"Status", Status},
              {"UIDs", intList(UIDs)},
              {"GIDs", intList(GIDs)},
              {"Groups", intList(Groups)},
              {"CreateTime", CreateTime},
              {"Pid", Pid},
              {"Parent", Parent},
              {"NumThreads", NumThreads}};
}

// At most the plugin's row buffer, so that a run is handed over without waiting for the reader.
constexpr size_t kRowsPerRun = 16;
static_assert(kRowsPerRun <= kSideEffectFreeRowBuffer);

PluginPtr NewListProcessesPlugin(std::shared_ptr<platform::ProcessInfo> processes) {
  return MakePlugin<ListProcessesPluginArgs>(
      "list_processes", "List processes on the host.", ArgParser<ListProcessesPluginArgs>(),
      [processes](const PluginCall&, const core::Error& argsErr, ListProcessesPluginArgs&, RowSender& out) {
        if (argsErr) {
          // An argument the plugin does not take; the message says which.
          out.Send(failureRow(argsErr.Message()));
          return;
        }
        log::Info().Msg("Listing processes");
        auto list = processes->List(out.Context());
        if (!list) {
          log::Error().Err(list.error()).Msg("Impossible to list processes");
          out.Send(failureRow(list.error().Message()));
          return;
        }
        std::set<int32_t> live;
        for (const auto& p : *list) live.insert(p->Pid());
        // Rows go out in runs: the reader, faster than /proc, would otherwise sleep and be woken
        // for every single row.
        std::vector<Value> run;
        run.reserve(kRowsPerRun);
        const auto sendRun = [&] {
          for (Value& row : run) {
            if (!out.Send(std::move(row))) return false;
          }
          run.clear();
          return true;
        };
        for (const auto& p : *list) {
          auto described = describe(*p, out.Context(), live);
          if (!described) continue;
          run.push_back(described->ToRow());
          if (run.size() == kRowsPerRun && !sendRun()) return;
        }
        sendRun();
      },
      /*version=*/1, kSideEffectFreeRowBuffer);
}

}  // namespace ostrel::agent::arql::plugins
