#include <fmt/format.h>
#include <strings.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agent/arql/plugins/plugins.h"
#include "core/log.h"

extern char** environ;  // NOLINT: the agent's own environment, inherited by the command

namespace ostrel::agent::arql::plugins {
namespace {

std::string envName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Appends `entry`, removing an earlier entry of the same name (compared without regard to case).
void setEnv(std::vector<std::string>& env, std::string entry) {
  const std::string name = envName(entry);
  std::erase_if(env, [&](const std::string& e) {
    const std::string other = envName(e);
    return other.size() == name.size() && ::strncasecmp(other.c_str(), name.c_str(), name.size()) == 0;
  });
  env.push_back(std::move(entry));
}

// The system takes each argument and environment entry up to its first NUL byte: a text holding
// one would run another command than the one asked for (['rm', '-rf', '/\0tmp'] is `rm -rf /`).
core::Error refuseNul(const platform::SpawnRequest& req) {
  for (size_t i = 0; i < req.argv.size(); ++i) {
    if (req.argv[i].find('\0') == std::string::npos) continue;
    if (i == 0)
      return core::Error::New(
          fmt::format("exec: {}: program name contains a NUL byte", core::Quote(req.argv[0])));
    return core::Error::New(
        fmt::format("exec: {}: argument {} contains a NUL byte", core::Quote(req.argv[0]), i));
  }
  for (const auto& e : req.env) {
    if (e.find('\0') == std::string::npos) continue;
    return core::Error::New(fmt::format("exec: {}: environment variable {} contains a NUL byte",
                                        core::Quote(req.argv[0]), core::Quote(envName(e))));
  }
  return core::Error();
}

// Splits at every occurrence of `sep`, keeping the non-empty pieces.
std::vector<std::string> splitNonEmpty(const std::string& text, const std::string& sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + sep.size();
  }
  return pieces;
}

ExecResult failure(std::string error, std::string stderrText) {
  ExecResult r;
  r.Failed = true;
  r.Error = std::move(error);
  r.Stderr = std::move(stderrText);
  r.ReturnCode = -1;
  return r;
}

ExecResult output(int64_t code, std::string stdoutText, std::string stderrText) {
  ExecResult r;
  r.Stdout = std::move(stdoutText);
  r.Stderr = std::move(stderrText);
  r.ReturnCode = code;
  return r;
}

void runExec(platform::ProcessSpawner& spawner, const PluginCall& call, const core::Error& argsErr,
             ExecPluginArgs& args, RowSender& out) {
  // The environment is part of the arguments: a value that is not a dictionary is an extraction
  // error like any other.
  core::Error err = argsErr;
  Value envValue;
  if (!err) {
    envValue = args.Environment.Evaluate(out.Context());
    if (!envValue.IsNull() && !envValue.IsDict()) {
      err = core::Error::New("argument \"env\": cannot convert " + std::string(KindName(envValue)) +
                             " to dict");
    }
  }
  if (err || args.Arguments.empty()) {
    if (err) {
      log::Error().Err(err).Msg("Exec: Error extracting args");
    } else {
      log::Error().Msg("Exec: No command to run");
    }
    out.Send(failure("", "Error parsing args").ToRow());
    return;
  }

  log::Info().Strs("args", args.Arguments).Msg("Exec: Running external command");

  auto [cmdCtx, cancel] = core::WithCancel(out.Context());
  if (core::Error destructorErr = call.scope->AddDestructor(cancel)) {
    cancel();
    log::Error().Err(destructorErr).Msg("Exec: Error creating command");
    log::Error().Strs("Args", args.Arguments).Err(destructorErr).Msg("Error creating command");
    out.Send(failure("Error creating command to execute", "").ToRow());
    return;
  }

  platform::SpawnRequest req{args.Arguments, {}};
  for (char** e = environ; e && *e; ++e) setEnv(req.env, *e);
  if (envValue.IsDict()) {
    for (const auto& [name, value] : envValue.AsDict().Items()) {
      if (value.IsString()) setEnv(req.env, name + "=" + value.AsString());
    }
  }

  const core::Error nul = refuseNul(req);
  auto run = nul ? core::Result<platform::SpawnOutput>(nul) : spawner.Run(cmdCtx, req);
  cancel();
  if (!run) {
    log::Error().Err(run.error()).Msg("Exec: Error while running command");
    out.Send(failure(run.error().Message(), "").ToRow());
    return;
  }
  const int64_t code = run->exitCode;
  if (args.Separator.empty()) {
    out.Send(output(code, run->stdoutText, run->stderrText).ToRow());
    return;
  }
  for (auto& piece : splitNonEmpty(run->stdoutText, args.Separator)) {
    if (!out.Send(output(code, std::move(piece), "").ToRow())) return;
  }
  for (auto& piece : splitNonEmpty(run->stderrText, args.Separator)) {
    if (!out.Send(output(code, "", std::move(piece)).ToRow())) return;
  }
}

}  // namespace

Value ExecResult::ToRow() const {
  return Dict{{"Failed", Failed},
              {"Error", Error},
              {"Stdout", Stdout},
              {"Stderr", Stderr},
              {"ReturnCode", ReturnCode}};
}

PluginPtr NewExecPlugin(std::shared_ptr<platform::ProcessSpawner> spawner) {
  return MakePlugin<ExecPluginArgs>(
      "exec", "Execute the command given by arguments.",
      ArgParser<ExecPluginArgs>()
          .Optional("env", &ExecPluginArgs::Environment, "Environment variables to launch with.")
          .Optional("separator", &ExecPluginArgs::Separator, "Separator used to split stdout into rows.")
          .Required("arguments", &ExecPluginArgs::Arguments, "Arguments to run the command with."),
      [spawner](const PluginCall& call, const core::Error& argsErr, ExecPluginArgs& args, RowSender& out) {
        runExec(*spawner, call, argsErr, args, out);
      });
}

}  // namespace ostrel::agent::arql::plugins
