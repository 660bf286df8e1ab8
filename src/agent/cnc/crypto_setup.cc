#include "agent/cnc/crypto_setup.h"

#include "agent/cnc/private_file.h"
#include "agent/cnc/signing_key.h"
#include "core/log.h"

namespace ostrel::agent::cnc {

core::Result<std::shared_ptr<CryptoManager>> createCryptoManager(const AgentIdentitySettings& settings,
                                                                 std::shared_ptr<Medium> medium) {
  auto key = LoadOrCreateSigningKey(settings.configDirectory / kSigningKeyFileName);
  if (!key) return key.error();
  auto manager = NewCryptoManager(CryptoManagerConfig{*key, nullptr}, std::move(medium));
  if (!manager) return manager.error();

  const std::string& name = (*manager)->AgentCertificateName();
  const auto idPath = settings.configDirectory / kAgentIDFileName;
  if (core::Error err = WritePrivateFile(idPath, name, ExistingFile::kReplace)) {
    // The identifier stays valid in memory; only the next start's early value is affected.
    log::Warn().Str("FilePath", idPath.string()).Err(err).Msg("Failed to write the agent ID file");
  }
  if (settings.replaceAgentID) settings.replaceAgentID(name);
  return manager;
}

}  // namespace ostrel::agent::cnc
