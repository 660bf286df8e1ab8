#include "agent/collectors/etw/providers/catalogue.h"

#include <algorithm>
#include <string_view>

#include "agent/collectors/etw/providers/dns.h"
#include "agent/collectors/etw/providers/file.h"
#include "agent/collectors/etw/providers/host_providers.h"
#include "agent/collectors/etw/providers/network.h"
#include "agent/collectors/etw/providers/powershell.h"
#include "agent/collectors/etw/providers/process.h"
#include "agent/collectors/etw/providers/remote_access.h"
#include "agent/collectors/etw/providers/security_auditing.h"
#include "agent/collectors/etw/providers/sysmon.h"
#include "agent/collectors/etw/providers/task_scheduler.h"
#include "agent/collectors/etw/providers/thread.h"
#include "agent/collectors/etw/providers/wmi.h"
#include "agent/config/config.h"
#include "platform/account_lookup.h"
#include "platform/process_info.h"
#include "platform/volume_names.h"

namespace ostrel::agent::collectors::etw::providers {

namespace {

core::Result<ETWProvider> row(std::string_view name, std::string_view guid, uint64_t keywords,
                              std::vector<uint16_t> ids) {
  return NewETWProvider(name, guid, keywords, std::move(ids));
}

std::shared_ptr<const Provider> plain(std::string_view name, std::string_view guid, uint64_t keywords,
                                      std::vector<uint16_t> ids, eventFormatter formatter = {}) {
  auto p = row(name, guid, keywords, std::move(ids));
  if (!p.ok()) return nullptr;
  p->Formatter = std::move(formatter);
  return std::make_shared<const ETWProvider>(std::move(*p));
}

}  // namespace

std::shared_ptr<const Provider> GetAuditCVEProvider() {
  return plain("Microsoft-Windows-Audit-CVE", "{85a62a0d-7e17-485f-9d4f-749a287193a6}", 0, {});
}

std::shared_ptr<const Provider> GetBackupProvider() {
  return plain("Microsoft-Windows-Backup", "{1db28f2e-8f80-4027-8c5a-a11f7f10f62d}", 0, {});
}

std::shared_ptr<const Provider> GetNTLMProvider() {
  return plain("Microsoft-Windows-NTLM", "{ac43300d-5fcc-4800-8e99-1bd3f85f0320}", 0, {});
}

std::shared_ptr<const Provider> GetDefenderProvider() {
  return plain("Microsoft-Windows-Windows Defender", "{11cd958a-c507-4ef3-b3f2-5fd9dfbd2c78}", 0, {});
}

std::shared_ptr<const Provider> GetWMIProvider() {
  auto p = row("Microsoft-Windows-WMI-Activity", "{1418ef04-b0b4-4623-bf7e-d74ab47bbdaa}", 0,
               {11, 5858, 5859, 5860, 5861});
  if (!p.ok()) return nullptr;
  p->PropertiesFilter = NewWMIPropertiesFilter(*platform::NewAccountLookup());
  return std::make_shared<const ETWProvider>(std::move(*p));
}

std::shared_ptr<const Provider> GetBitsProvider() {
  return plain("Microsoft-Windows-Bits-Client", "{ef1cc15b-46c1-414e-bb95-e76b077bd51e}", 0, {},
               bitsFormatter);
}

std::shared_ptr<const Provider> GetPowershellProvider() {
  auto p = row("Microsoft-Windows-PowerShell", "{a0c1853b-5c40-4b15-8766-3cf1c58f985a}", 0,
               {4100, 4101, 4102, 4103, 4104, 4105, 4106, 24577, 24578, 53249, 53250, 53504, 53505});
  if (!p.ok()) return nullptr;
  p->Formatter = powershellFormatter;
  return std::make_shared<const ETWProvider>(std::move(*p));
}

std::shared_ptr<const Provider> GetDNSProvider() {
  auto p = row("Microsoft-Windows-DNS-Client", "{1c95126e-7eea-49a9-a3fe-a378b03ddb4d}", 0, {3008});
  if (!p.ok()) return nullptr;
  return std::make_shared<const DNSProvider>(std::move(*p));
}

std::shared_ptr<const Provider> GetFileProvider() {
  auto p =
      row("Microsoft-Windows-Kernel-File", "{EDD08927-9CC4-4E65-B970-C2560FB5C289}", 0x1C00, {26, 27, 30});
  if (!p.ok()) return nullptr;
  FileProviderOptions options;
  options.Pid = static_cast<uint32_t>(platform::NewProcessInfo()->SelfPid());
  options.Volumes = platform::NewVolumeNames(config::DataDirectory());
  return std::make_shared<const FileProvider>(std::move(*p), std::move(options));
}

std::shared_ptr<const Provider> GetNetworkProvider() {
  auto p = row("Microsoft-Windows-Kernel-Network", "{7DD42A49-5329-4832-8DFD-43D979153A88}", 0,
               {12, 15, 28, 31, 42, 58});
  if (!p.ok()) return nullptr;
  return std::make_shared<const NetworkProvider>(std::move(*p));
}

std::shared_ptr<const Provider> GetThreadProvider(uint32_t ownPid) { return NewThreadProvider(ownPid, {}); }

std::shared_ptr<const Provider> GetTaskSchedulerProvider() {
  return plain("Microsoft-Windows-TaskScheduler", "{de7b24ea-73c8-4a09-985d-5bdadcfa9017}", 0,
               TaskSchedulerEventIDs(), taskSchedulerFormatter);
}

std::shared_ptr<const Provider> GetWinRMProvider() {
  return plain("Microsoft-Windows-WinRM", "{a7975c8f-ac13-49f1-87da-5a984a4ab417}", 0, WinRMEventIDs(),
               winRMFormatter);
}

std::shared_ptr<const Provider> GetAppLockerProvider() {
  return plain("Microsoft-Windows-AppLocker", "{cbda4dbf-8d5d-4f69-9578-be14aa540d22}", 0,
               {8003, 8004, 8006, 8007, 8022, 8025}, appLockerFormatter);
}

std::shared_ptr<const Provider> GetSmartCardProvider() {
  return plain("Microsoft-Windows-SmartCard-Audit", "{09ac07b9-6ac9-43bc-a50f-58419a797c69}", 0, {100, 101},
               smartCardFormatter);
}

std::shared_ptr<const Provider> GetLSAProvider() {
  return plain("LsaSrv", "{199fe037-2b82-40a9-82ac-e1d46c792b99}", 0, {300}, lsaFormatter);
}

std::shared_ptr<const Provider> GetDriverUserModeProvider() {
  return plain("Microsoft-Windows-DriverFrameworks-UserMode", "{2e35aaeb-857f-4beb-a418-2e6c0e54d988}", 0,
               {2003, 2004, 2006, 2010, 2100, 2101, 2105, 2106}, driverUserModeFormatter);
}

std::shared_ptr<const Provider> GetRDPClientProvider() {
  return plain("Microsoft-Windows-TerminalServices-ClientActiveXCore",
               "{28aa95bb-d444-4719-a36f-40462168127e}", 0,
               {1001, 1002, 1003, 1024, 1025, 1026, 1102, 1103, 1104, 1105}, rdpClientFormatter);
}

std::shared_ptr<const Provider> GetRemoteConnectionManagerProvider() {
  return plain("Microsoft-Windows-TerminalServices-RemoteConnectionManager",
               "{c76baa63-ae81-421c-b425-340b4b24157f}", 0, {261, 272, 1149},
               remoteConnectionManagerFormatter);
}

std::shared_ptr<const Provider> GetLocalSessionManagerProvider() {
  return plain("Microsoft-Windows-TerminalServices-LocalSessionManager",
               "{5d896912-022d-40aa-a3a8-4fa5515c76d7}", 0, {21, 22, 23, 24, 25, 39, 40},
               localSessionManagerFormatter);
}

std::shared_ptr<const Provider> GetEventlogProvider() {
  return plain("Microsoft-Windows-Eventlog", "{fc65ddd8-d6ef-4962-83d5-6e5cfe9ce148}", 0,
               {104, 517, 1100, 1102}, eventlogFormatter);
}

std::shared_ptr<const Provider> GetKernelGeneralProvider() {
  return plain("Microsoft-Windows-Kernel-General", "{a68ca8b7-004f-d7b6-a698-07e2de0f1f5d}", 0,
               {1, 12, 13, 16}, kernelGeneralFormatter);
}

std::shared_ptr<const Provider> GetDNSServerServiceProvider() {
  return plain("Microsoft-Windows-DNS-Server-Service", "{71a551f5-c893-4849-886b-b5ec8502641e}", 0x8000,
               {150, 770, 771}, dnsServerServiceFormatter);
}

std::shared_ptr<const Provider> GetDNSServerProvider() {
  return plain("Microsoft-Windows-DNS-Server", "{eb79061a-a566-4698-9119-3ed2807060e7}", 0x8000000, {541},
               dnsServerFormatter);
}

std::shared_ptr<const Provider> GetDHCPServerProvider() {
  return plain("Microsoft-Windows-DHCP-Server", "{6d64f02c-a125-4dac-9a01-f0555b41ca84}", 0,
               {1031, 1032, 1033, 1034}, dhcpServerFormatter);
}

std::shared_ptr<const Provider> GetServiceControlManagerProvider() {
  auto p = row("Service Control Manager", "{555908d1-a6d7-4695-8e1e-26931d2012f4}", 0, {7045});
  if (!p.ok()) return nullptr;
  p->HeaderFilter = serviceControlManagerHeaderFilter;
  p->Formatter = serviceControlManagerFormatter;
  return std::make_shared<const ETWProvider>(std::move(*p));
}

std::shared_ptr<const Provider> GetDFSNServerProvider() {
  return plain("Microsoft-Windows-DFSN-Server", "{b6c4e17a-2cac-4273-a390-6f6b8c8c9f01}", 0x2, {514, 515},
               dfsnServerFormatter);
}

std::shared_ptr<const Provider> GetSysmonProvider() {
  auto p = row("Microsoft-Windows-Sysmon", "{5770385f-c22a-43e0-bf4c-06f5698ffbd9}", 0, {});
  if (!p.ok()) return nullptr;
  p->HeaderFilter = sysmon::headerFilter;
  p->Formatter = sysmonFormatter;
  return std::make_shared<const ETWProvider>(std::move(*p));
}

std::shared_ptr<const Provider> GetProcessProvider() { return NewProcessProvider({}); }

std::shared_ptr<const Provider> GetSecurityAuditingProvider() { return NewSecurityAuditingProvider(); }

ProviderList addProvider(ProviderList list, std::shared_ptr<const Provider> record) {
  if (record) list.push_back(std::move(record));
  return list;
}

ProviderList UserProvidersToMonitor() {
  ProviderList list;
  list = addProvider(std::move(list), GetAuditCVEProvider());
  list = addProvider(std::move(list), GetBackupProvider());
  list = addProvider(std::move(list), GetNTLMProvider());
  list = addProvider(std::move(list), GetDefenderProvider());
  list = addProvider(std::move(list), GetWMIProvider());
  list = addProvider(std::move(list), GetBitsProvider());
  list = addProvider(std::move(list), GetPowershellProvider());
  list = addProvider(std::move(list), GetDNSProvider());
  if (!config::GetBool(config::kDisableFileProvider)) list = addProvider(std::move(list), GetFileProvider());
  if (!config::GetBool(config::kDisableNetworkProvider))
    list = addProvider(std::move(list), GetNetworkProvider());
  if (!config::GetBool(config::kDisableRemoteThreadProvider)) {
    list = addProvider(std::move(list),
                       GetThreadProvider(static_cast<uint32_t>(platform::NewProcessInfo()->SelfPid())));
  }
  list = addProvider(std::move(list), GetTaskSchedulerProvider());
  list = addProvider(std::move(list), GetWinRMProvider());
  list = addProvider(std::move(list), GetAppLockerProvider());
  list = addProvider(std::move(list), GetSmartCardProvider());
  list = addProvider(std::move(list), GetLSAProvider());
  list = addProvider(std::move(list), GetDriverUserModeProvider());
  list = addProvider(std::move(list), GetRDPClientProvider());
  list = addProvider(std::move(list), GetRemoteConnectionManagerProvider());
  list = addProvider(std::move(list), GetLocalSessionManagerProvider());
  list = addProvider(std::move(list), GetEventlogProvider());
  list = addProvider(std::move(list), GetKernelGeneralProvider());
  list = addProvider(std::move(list), GetDNSServerServiceProvider());
  list = addProvider(std::move(list), GetDNSServerProvider());
  list = addProvider(std::move(list), GetDHCPServerProvider());
  list = addProvider(std::move(list), GetServiceControlManagerProvider());
  list = addProvider(std::move(list), GetDFSNServerProvider());
  list = addProvider(std::move(list), GetSysmonProvider());
  return list;
}

ProviderList KernelProvidersToMonitor() {
  if (config::GetBool(config::kDisableProcessProvider)) return {};
  return addProvider({}, GetProcessProvider());
}

}  // namespace ostrel::agent::collectors::etw::providers
