#pragma once
// Formatters of the remote-access providers: WinRM sessions and shells, the terminal services'
// local session manager and remote connection manager, and the Remote Desktop client. Each reads
// its table (table_formatter.h), then the few properties that name the user, the peer or the
// reason a session ended.
//
// Thread-safety: the tables are built on first use and only read afterwards; the formatters may
// run on any number of threads at once.

#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/event/record.h"

namespace ostrel::agent::collectors::etw::providers {

// "Microsoft-Windows-WinRM": table only.
void winRMFormatter(event::ECSEvent& record);
// The IDs of the WinRM table, ascending: the provider is enabled with exactly these.
std::vector<uint16_t> WinRMEventIDs();

// "Microsoft-Windows-TerminalServices-LocalSessionManager": the table, then event.reason from the
// property Reason (a session disconnect code), user.name from User, and source.ip from Address
// when that is an IP address (a console session says "LOCAL" there).
void localSessionManagerFormatter(event::ECSEvent& record);

// "Microsoft-Windows-TerminalServices-ClientActiveXCore": the table, then by the property Name: a
// "Server Name" event names the destination in Value, a "Disconnect Reason" event gives the
// client's disconnect code in Value, which becomes event.reason.
void rdpClientFormatter(event::ECSEvent& record);
// destination.address = `server`, and destination.ip when it is an IP address, else
// destination.domain.
void setDestination(event::ECSEvent& record, std::string_view server);

// "Microsoft-Windows-TerminalServices-RemoteConnectionManager": the table, then for a successful
// user authentication (1149) the user, domain and source address from Param1, Param2 and Param3.
void remoteConnectionManagerFormatter(event::ECSEvent& record);

// The text of a local session manager disconnect code, or empty when the code is not known.
std::string_view SessionDisconnectReason(std::string_view decimalCode);
// The Remote Desktop client's description of its disconnect code, or empty when it is not known.
std::string_view RDPClientDisconnectReason(std::string_view decimalCode);

}  // namespace ostrel::agent::collectors::etw::providers
