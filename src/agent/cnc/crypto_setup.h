#pragma once
// Creation of the command channel's CryptoManager from the agent's configuration: the signing key
// file, the "agentid" file and the process-wide AgentID.
//
// The configuration store is reached only through AgentIdentitySettings, so that this package does
// not depend on it.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/cnc/crypto.h"
#include "agent/cnc/medium.h"
#include "core/result.h"

namespace ostrel::agent::cnc {

inline constexpr std::string_view kAgentIDFileName = "agentid";

// What the command channel takes from the agent's configuration when it is created.
struct AgentIdentitySettings {
  // ConfigDirectory: holds "signing_key.pem" and "agentid"; must exist.
  std::filesystem::path configDirectory;
  // Makes the agent certificate name the process-wide AgentID; may be empty.
  std::function<void(const std::string&)> replaceAgentID;
};

// Loads or creates "signing_key.pem" (an error stops here), builds the CryptoManager with the
// default nonce generator, writes the agent certificate name to "agentid" (mode 0600, no line end;
// a write failure is logged and otherwise ignored) and hands it to replaceAgentID.
[[nodiscard]] core::Result<std::shared_ptr<CryptoManager>> createCryptoManager(
    const AgentIdentitySettings& settings, std::shared_ptr<Medium> medium);

}  // namespace ostrel::agent::cnc
