#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "agent/arql/plugins/plugins.h"
#include "core/log.h"

namespace ostrel::agent::arql::plugins {
namespace {

Value row(bool failed, std::string error, bool success) {
  KillProcessResult r;
  r.Failed = failed;
  r.Error = std::move(error);
  r.Success = success;
  return r.ToRow();
}

core::Error killProcess(platform::ProcessInfo& processes, const core::Context& ctx, int64_t pid) {
  // Identifiers outside the positive 32-bit range name no process; they must never reach a kill
  // call, where 0 and negative values address process groups.
  if (pid <= 0 || pid > std::numeric_limits<int32_t>::max()) return platform::ErrProcessNotExist();
  auto process = processes.Open(ctx, static_cast<int32_t>(pid));
  if (!process) return process.error();
  return (*process)->Terminate(ctx);
}

}  // namespace

Value KillProcessResult::ToRow() const {
  return Dict{{"Failed", Failed}, {"Error", Error}, {"Success", Success}};
}

PluginPtr NewKillProcessPlugin(std::shared_ptr<platform::ProcessInfo> processes) {
  return MakePlugin<KillProcessArgs>(
      "kill_process", "Kill the given process",
      ArgParser<KillProcessArgs>().Required("pid", &KillProcessArgs::Pid, "Process ID to kill."),
      [processes](const PluginCall&, const core::Error& argsErr, KillProcessArgs& args, RowSender& out) {
        if (argsErr) {
          log::Error().Err(argsErr).Msg("Exec: Error extracting args");
          out.Send(row(true, "Error extracting args", false));
          return;
        }
        log::Info().Int("pid", args.Pid).Msg("Killing process");
        if (core::Error err = killProcess(*processes, out.Context(), args.Pid)) {
          out.Send(row(true, err.Message(), false));
          return;
        }
        out.Send(row(false, "", true));
      });
}

}  // namespace ostrel::agent::arql::plugins
