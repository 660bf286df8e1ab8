#pragma once
// The provider catalogue: which ETW providers the agent listens to, on which session, and which
// record handles their events. Built once when the collector starts its sessions.
//
// Each Get*Provider builds one record from its fixed row (name, GUID, keyword mask, event IDs and
// hooks) and returns null when the row's GUID text does not parse; addProvider leaves such a record
// out, so one bad row never costs the others.
//
// Thread-safety: the constructors and lists read the configuration store (safe from any thread);
// the records they return follow etw_provider.h.

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/collectors/etw/providers/etw_provider.h"

namespace ostrel::agent::collectors::etw::providers {

using ProviderList = std::vector<std::shared_ptr<const Provider>>;

std::shared_ptr<const Provider> GetAuditCVEProvider();
std::shared_ptr<const Provider> GetBackupProvider();
std::shared_ptr<const Provider> GetNTLMProvider();
std::shared_ptr<const Provider> GetDefenderProvider();
std::shared_ptr<const Provider> GetWMIProvider();
std::shared_ptr<const Provider> GetBitsProvider();
std::shared_ptr<const Provider> GetPowershellProvider();
std::shared_ptr<const Provider> GetDNSProvider();
std::shared_ptr<const Provider> GetFileProvider();
std::shared_ptr<const Provider> GetNetworkProvider();
// `ownPid`: the agent's process, whose own threads are not reported.
std::shared_ptr<const Provider> GetThreadProvider(uint32_t ownPid);
std::shared_ptr<const Provider> GetTaskSchedulerProvider();
std::shared_ptr<const Provider> GetWinRMProvider();
std::shared_ptr<const Provider> GetAppLockerProvider();
std::shared_ptr<const Provider> GetSmartCardProvider();
std::shared_ptr<const Provider> GetLSAProvider();
std::shared_ptr<const Provider> GetDriverUserModeProvider();
std::shared_ptr<const Provider> GetRDPClientProvider();
std::shared_ptr<const Provider> GetRemoteConnectionManagerProvider();
std::shared_ptr<const Provider> GetLocalSessionManagerProvider();
std::shared_ptr<const Provider> GetEventlogProvider();
std::shared_ptr<const Provider> GetKernelGeneralProvider();
std::shared_ptr<const Provider> GetDNSServerServiceProvider();
std::shared_ptr<const Provider> GetDNSServerProvider();
std::shared_ptr<const Provider> GetDHCPServerProvider();
std::shared_ptr<const Provider> GetServiceControlManagerProvider();
std::shared_ptr<const Provider> GetDFSNServerProvider();
std::shared_ptr<const Provider> GetSysmonProvider();
std::shared_ptr<const Provider> GetProcessProvider();
// The record the security session hands every event to: a name, no GUID and no options (the
// session is consumed, not enabled).
std::shared_ptr<const Provider> GetSecurityAuditingProvider();

// Appends `record` unless it is null.
ProviderList addProvider(ProviderList list, std::shared_ptr<const Provider> record);

// The user session's providers in catalogue order: 28, or fewer when DisableFileProvider,
// DisableNetworkProvider or DisableRemoteThreadProvider is set.
ProviderList UserProvidersToMonitor();
// The kernel session's providers: the process provider, or none when DisableProcessProvider is set.
ProviderList KernelProvidersToMonitor();

}  // namespace ostrel::agent::collectors::etw::providers
