#pragma once
// The control listener of the development server: how a test or a person changes what the server
// does while it runs. Loopback only, never reachable by the agent's configuration. JSON in and out:
//   POST /control/intake      {"status": 503, "delay": "2s", "refuse": true}   (members optional)
//   GET  /control/stats       {"batches": n, "events": n}
//   POST /control/queries     {"agent_id": "...", "query": "SELECT ..."} -> {"message_id": "..."}
//   POST /control/management  {"status": 449, "times": 1}
//   GET  /control/agents      {"agents": ["...", ...]}
//   POST /control/releases    {"version": "v0.2.0", "executable": "/path", "channel": "", "name": ""}
//                             -> {"description": "agent-latest-release-linux.json", "name": "..."}
//   POST /control/releases/spoil  {"name": "...", "spoil": "flip" | "cut" | "none"}
//   GET  /control/releases    {"agent-latest-release-linux.json": {description}, ...}
// "refuse": true closes the agent-facing listeners (connections are refused), false reopens them
// on the same ports.
//
// Thread-safety: handlers run on the control server's threads; what they call is thread-safe.

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "devserver/intake.h"
#include "devserver/listener.h"
#include "devserver/releases.h"

namespace httplib {
class Server;
}

namespace ostrel::devserver {

struct ControlHooks {
  Intake* BatchIntake = nullptr;
  std::vector<Listener*> AgentFacing{};
  // The management side; unset hooks answer 501.
  std::function<core::Result<std::string>(std::string agentId, std::string query)> QueueQuery{};
  std::function<void(int status, int times)> ForceManagementStatus{};
  std::function<std::vector<std::string>()> Agents{};
  // The release side; unset answers 501.
  Releases* ReleaseFiles = nullptr;
};

void RegisterControl(httplib::Server& server, ControlHooks hooks);

}  // namespace ostrel::devserver
