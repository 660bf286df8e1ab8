#pragma once
// Formatters of the host providers: service installation, smart cards, AppLocker, BITS, DFS
// namespaces, the DHCP and DNS servers, user-mode drivers, the event log service, kernel general
// and the local security authority. Most say what their events mean through their table alone
// (table_formatter.h); the DNS server ones also name the plug-in DLL a server was told to load,
// BITS names the file of a transfer, and the LSA names the user whose session got its groups.
//
// Thread-safety: the tables are built on first use and only read afterwards; the formatters and
// the filter may run on any number of threads at once.

#include "agent/event/record.h"
#include "etw/event.h"

namespace ostrel::agent::collectors::etw::providers {

// "Service Control Manager": only service installations (7045) are worth decoding.
bool serviceControlManagerHeaderFilter(const ostrel::etw::EventHeader& header);
void serviceControlManagerFormatter(event::ECSEvent& record);

void smartCardFormatter(event::ECSEvent& record);
void appLockerFormatter(event::ECSEvent& record);
void dfsnServerFormatter(event::ECSEvent& record);
void dhcpServerFormatter(event::ECSEvent& record);
void driverUserModeFormatter(event::ECSEvent& record);
void eventlogFormatter(event::ECSEvent& record);
void kernelGeneralFormatter(event::ECSEvent& record);

// The table, then dll.path and dll.name from NewValue when the changed Setting is
// "serverlevelplugindll".
void dnsServerFormatter(event::ECSEvent& record);
// The table, then dll.path and dll.name from param1.
void dnsServerServiceFormatter(event::ECSEvent& record);

// No table: for the job events 59 and 60, file.name from the property name.
void bitsFormatter(event::ECSEvent& record);

// The table, then user.name, user.domain and user.id from TargetUserName, TargetDomainName and
// TargetUserSid where present.
void lsaFormatter(event::ECSEvent& record);

}  // namespace ostrel::agent::collectors::etw::providers
