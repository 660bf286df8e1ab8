#include "agent/collectors/etw/providers/remote_access.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "agent/collectors/etw/format_net.h"
#include "agent/collectors/etw/providers/table_formatter.h"

namespace ostrel::agent::collectors::etw::providers {

namespace {

using Reason = std::pair<uint32_t, std::string_view>;

// The code a property writes as a plain decimal text: digits only, no sign, no leading zero, so
// that a lookup by code answers exactly what a lookup by the code's text would.
std::optional<uint32_t> decimalCode(std::string_view text) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t code = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    code = code * 10 + static_cast<uint64_t>(c - '0');
  }
  if (code > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(code);
}

template <size_t N>
std::string_view lookUp(const std::array<Reason, N>& table, std::string_view text) {
  const auto code = decimalCode(text);
  if (!code) return {};
  const auto it = std::lower_bound(table.begin(), table.end(), *code,
                                   [](const Reason& r, uint32_t c) { return r.first < c; });
  return it != table.end() && it->first == *code ? it->second : std::string_view();
}

template <size_t N>
constexpr bool ascending(const std::array<Reason, N>& table) {
  for (size_t i = 1; i < N; ++i) {
    if (table[i - 1].first >= table[i].first) return false;
  }
  return true;
}

// The local session manager's codes, as the event writes them (typos and trailing spaces
// included: searches of the stored records match these texts).
constexpr auto kSessionDisconnectReasons = std::to_array<Reason>({
    {1, "API initiated disconnect"},
    {2, "API initiated logoff"},
    {3, "Server idle timeout"},
    {4, "Server logon timeout"},
    {5, "Replaced by other connection"},
    {6, "Out of memory"},
    {7, "Server denied connection"},
    {8, "Server denied connection fips"},
    {9, "Server insufficient privileges"},
    {10, "Server fresh creds required"},
    {11, "Rpc initiated disconnect by user"},
    {12, "Logoff by user"},
    {256, "License internal"},
    {257, "No license server"},
    {258, "No license "},
    {259, "Licence error client message"},
    {260, "Hwid doesn't match license "},
    {261, "Error client licence"},
    {262, "License: Can't finish protocol"},
    {263, "License: client ended protocol"},
    {264, "License:  error client encryption"},
    {265, "Can't upgrade license "},
    {266, "License: No remote connections"},
    {267, "License: Creating licence store access denied"},
    {768, "Invalide credentials"},
    {4096, "Protocol range start"},
    {32767, "Protocol range end"},
});
static_assert(ascending(kSessionDisconnectReasons));

// The Remote Desktop client's descriptions of its disconnect codes, one sentence each.
constexpr auto kRDPClientDisconnectReasons = std::to_array<Reason>({
    {1, "User-initiated client disconnect."},
    {2, "User-initiated client logoff."},
    {3, "Remote Desktop Services session has ended."},
    {260, "Remote Desktop can't find the computer."},
    {262,
     "This computer can't connect to the remote computer because it does not have enough virtual "
     "memory available."},
    {264, "This computer can't connect to the remote computer."},
    {266, "The smart card service is not running."},
    {516,
     "Remote Desktop can't connect to the remote computer because remote access is not enabled, the "
     "computer is turned off or it is not available on the network."},
    {522, "A smart card reader was not detected."},
    {772,
     "This computer can't connect to the remote computer because the connection was lost due to a "
     "network error."},
    {778, "There is no card inserted in the smart card reader."},
    {1030, "Because of a security error, the client could not connect to the remote computer."},
    {1032, "The specified remote computer could not be found."},
    {1034, "An error occurred accessing your smart card."},
    {1796, "This computer can't connect to the remote computer because the connection timed out."},
    {1800,
     "Your computer could not connect to another console session on the remote computer because you "
     "already have a console session in progress."},
    {2056, "The remote computer disconnected the session because of an error in the licensing protocol."},
    {2308,
     "Your Remote Desktop Services session has ended because the connection to the remote computer "
     "was lost."},
    {2311,
     "The connection has been terminated because an unexpected server authentication certificate was "
     "received from the remote computer."},
    {2312, "A licensing error occurred while the client was attempting to connect (licensing timed out)."},
    {2567, "The specified username does not exist."},
    {2820,
     "This computer can't connect to the remote computer because an error occurred that prevented the "
     "connection."},
    {2822, "Because of an error in data encryption, this session will end."},
    {2823, "The user account is currently disabled and cannot be used."},
    {2825,
     "The remote computer requires Network Level Authentication, which your computer does not "
     "support."},
    {3079,
     "A user account restriction (for example, a time-of-day restriction) is preventing you from "
     "logging on."},
    {3080, "The remote session was disconnected because of a decompression failure at the client side."},
    {3335,
     "As a security precaution, the user account has been locked because there were too many logon "
     "attempts or password change attempts."},
    {3337,
     "The remote computer cannot recognize credentials supplied using the Windows Security dialog "
     "box, which the security policy of your computer requires."},
    {3590, "The client can't connect because it doesn't support FIPS encryption level."},
    {3591, "This user account has expired."},
    {3592, "Failed to reconnect to your remote session."},
    {3593, "The remote PC doesn't support Restricted Administration mode."},
    {3847, "This user account's password has expired."},
    {3848, "A connection will not be made because credentials may not be sent to the remote computer."},
    {4103, "The system administrator has restricted the times during which you may log on."},
    {4104, "The remote session was disconnected because of an error in the connection sequence."},
    {4359, "The system administrator has limited the computers you can log on with."},
    {4615, "You must change your password before logging on the first time."},
    {4871,
     "The system administrator has restricted the types of logon (network or interactive) that you "
     "may use."},
    {5127, "The Kerberos sub-protocol User2User is required."},
    {6919,
     "Remote Desktop cannot connect to the remote computer because the authentication certificate "
     "received from the remote computer is expired or invalid."},
    {7431,
     "Remote Desktop cannot verify the identity of the remote computer because there is a time or "
     "date difference between your computer and the remote computer."},
    {8711, "Your computer can't connect to the remote computer because your smart card is locked out."},
    {9479, "Could not auto-reconnect to your applications."},
    {9732, "Client and server versions do not match."},
    {33554433, "Failed to reconnect to the remote program."},
    {33554434, "The remote computer does not support RemoteApp."},
    {50331649,
     "Your computer can't connect to the remote computer because the username or password is not "
     "valid."},
    {50331650,
     "Your computer can't connect to the remote computer because it can't verify the certificate "
     "revocation list."},
    {50331651,
     "Your computer can't connect to the remote computer because the Remote Desktop Gateway "
     "server's certificate does not match its name, has expired or is not trusted."},
    {50331652, "This computer can't verify the identity of the RD Gateway."},
    {50331653,
     "Your computer can't connect to the remote computer because the Remote Desktop Gateway server "
     "address requested and the certificate subject name do not match."},
    {50331654,
     "Your computer can't connect to the remote computer because the Remote Desktop Gateway "
     "server's certificate has expired or has been revoked."},
    {50331655,
     "Your computer can't connect to the remote computer because an error occurred on the remote "
     "computer that you want to connect to."},
    {50331656, "An error occurred while sending data to the Remote Desktop Gateway server."},
    {50331657, "An error occurred while receiving data from the Remote Desktop Gateway server."},
    {50331658,
     "Your computer can't connect to the remote computer because an alternate logon method is "
     "required."},
    {50331659,
     "Your computer can't connect to the remote computer because the Remote Desktop Gateway server "
     "address is unreachable or incorrect."},
    {50331660,
     "Your computer can't connect to the remote computer because the Remote Desktop Gateway server "
     "is temporarily unavailable."},
    {50331661,
     "Your computer can't connect to the remote computer because the Remote Desktop Services "
     "client component is missing or is an incorrect version."},
    {50331662,
     "Your computer can't connect to the remote computer because the Remote Desktop Gateway server "
     "is running low on server resources."},
    {50331663,
     "Your computer can't connect to the remote computer because an incorrect version of "
     "rpcrt4.dll has been detected."},
    {50331664,
     "Your computer can't connect to the remote computer because no smart card service is "
     "installed."},
    {50331665,
     "Your computer can't stay connected to the remote computer because the smart card has been "
     "removed."},
    {50331666, "Your computer can't connect to the remote computer because no smart card is available."},
    {50331667,
     "Your computer can't stay connected to the remote computer because the smart card was "
     "removed; reinsert it and try again."},
    {50331668,
     "Your computer can't connect to the remote computer because the user name or password is not "
     "valid."},
    {50331669,
     "Your computer can't connect to the remote computer because a security package error "
     "occurred in the transport layer."},
    {50331671, "The Remote Desktop Gateway server has ended the connection."},
    {50331672, "The Remote Desktop Gateway server administrator has ended the connection."},
    {50331673,
     "Your computer can't connect to the remote computer because your credentials were incorrect "
     "or your smart card was not recognized."},
    {50331674,
     "Remote Desktop can't connect to the remote computer because your user account is not listed "
     "in the RD Gateway's permission list."},
    {50331675,
     "Remote Desktop can't connect to the remote computer because your user account or computer is "
     "not authorized to access the RD Gateway."},
    {50331676,
     "Your computer can't connect to the remote computer because your network administrator has "
     "restricted access to this RD Gateway server."},
    {50331679,
     "Your computer can't connect to the remote computer because the web proxy server requires "
     "authentication."},
    {50331680,
     "Your computer can't connect to the remote computer because the Remote Desktop Gateway server "
     "reached its maximum allowed connections."},
    {50331681,
     "Your computer can't connect to the remote computer because the Remote Desktop Gateway server "
     "does not support the request."},
    {50331682,
     "Your computer can't connect to the remote computer because the client does not support one "
     "of the Remote Desktop Gateway's capabilities."},
    {50331683,
     "Your computer can't connect to the remote computer because the Remote Desktop Gateway server "
     "and this computer are incompatible."},
    {50331684,
     "Your computer can't connect to the remote computer because no certificate was configured to "
     "use at the Remote Desktop Gateway server."},
    {50331685,
     "Your computer can't connect to the remote computer because the RD Gateway server that you "
     "are trying to connect to is not allowed by your computer administrator."},
    {50331686,
     "Your computer can't connect to the remote computer because your computer or device did not "
     "meet the Network Access Protection requirements set by your network administrator."},
    {50331687,
     "Your computer can't connect to the remote computer because a user name and password are "
     "required to authenticate to the Remote Desktop Gateway server instead of smart card "
     "credentials."},
    {50331688,
     "Your computer can't connect to the remote computer because smart card credentials are "
     "required to authenticate to the Remote Desktop Gateway server instead of a user name and "
     "password."},
    {50331689,
     "Your computer can't connect to the remote computer because an invalid cookie was sent to the "
     "Remote Desktop Gateway server."},
    {50331690,
     "Your computer can't connect to the remote computer because the cookie was rejected by the "
     "Remote Desktop Gateway server."},
    {50331691,
     "Your computer can't connect to the remote computer because the Remote Desktop Gateway server "
     "is expecting an authentication method different from the one attempted."},
    {50331692, "The RD Gateway connection ended because periodic user authentication failed."},
    {50331693, "The RD Gateway connection ended because periodic user authorization failed."},
    {50331695,
     "Your computer can't connect to the remote computer because the Remote Desktop Gateway and "
     "the remote computer are unable to exchange policies."},
    {50331696,
     "The RD Gateway connection ended because periodic user authorization failed and your "
     "computer or device did not meet the Network Access Protection requirements."},
    {50331698,
     "Your computer can't connect to the remote computer because the smart card is not valid, its "
     "certificate was not found or the Certificate Propagation service is not running."},
    {50331699,
     "The RD Gateway connection ended because your computer or device no longer meets the Network "
     "Access Protection requirements."},
    {50331700,
     "Your computer can't connect to the remote computer because the Remote Desktop Gateway server "
     "could not reach it."},
    {50331701,
     "Your computer can't connect to the remote computer because the Remote Desktop Gateway server "
     "refused the connection to it."},
    {50331703, "The connection to the remote computer through the Remote Desktop Gateway timed out."},
    {50331704,
     "The Remote Desktop Gateway server ended the connection because its session time limit was "
     "reached."},
    {50331705,
     "The Remote Desktop Gateway server ended the connection because the session was idle too "
     "long."},
    {50331707,
     "Your computer can't connect to the remote computer because the Remote Desktop Gateway server "
     "could not resolve its name."},
    {50331708,
     "Your computer can't connect to the remote computer because the Remote Desktop Gateway "
     "server's resource authorization policy does not allow it."},
    {50331709,
     "Your computer can't connect to the remote computer because your account is not allowed to "
     "use Remote Desktop through this gateway."},
    {50331710,
     "Your computer can't connect to the remote computer because the Remote Desktop Gateway server "
     "could not authenticate your computer."},
    {50331711, "The remote session ended because the Remote Desktop Gateway server is shutting down."},
    {50331712,
     "The remote session ended because the connection to the Remote Desktop Gateway server was "
     "reset."},
    {50331713,
     "Your computer can't connect to the remote computer because the Remote Desktop Gateway server "
     "rejected the client's protocol version."},
    {50331714,
     "Your computer can't connect to the remote computer because the Remote Desktop Gateway server "
     "sent a response that could not be read."},
    {50331716, "Azure RemoteApp can't connect you because your sign-in has expired."},
    {50331717, "Azure RemoteApp can't connect you because your account is not assigned to this collection."},
    {50331718, "Azure RemoteApp is temporarily unavailable."},
    {50331719, "Azure RemoteApp can't connect you because the collection is being updated."},
    {50331721,
     "Azure RemoteApp can't connect you because the subscription of your organization is not "
     "active."},
    {50331722, "Azure RemoteApp can't connect you because the collection has reached its user limit."},
    {50331723, "Azure RemoteApp can't connect you because no session host is available in the collection."},
    {50331724, "Azure RemoteApp can't connect you because your credentials could not be verified."},
    {50331725, "Your Azure RemoteApp session ended because it was idle for too long."},
    {50331726, "Your Azure RemoteApp session ended because you signed in from another device."},
    {50331727, "Your Azure RemoteApp session was ended by an administrator."},
    {50331728, "You no longer have access to Azure RemoteApp."},
});
static_assert(kRDPClientDisconnectReasons.size() == 119);
static_assert(ascending(kRDPClientDisconnectReasons));

const TableFormatter& winRMTable() {
  static const TableFormatter kTable({"session", "host"},
                                     {
                                         {{6}, "creating-wsman-session", {"start"}, "unknown"},
                                         {{8}, "closing-wsman-session", {"end"}, "unknown"},
                                         {{11}, "wsman-shell-created", {"start"}, "success"},
                                         {{13}, "executing-wsman-command", {"start"}, "unknown"},
                                         {{15}, "wsman-command-closed", {"end"}, "success"},
                                         {{16}, "wsman-shell-closed", {"end"}, "success"},
                                         {{31}, "wsman-session-created", {"start"}, "success"},
                                         {{33}, "wsman-session-closed", {"end"}, "success"},
                                         {{162}, "winrm-user-authentication-failed", {"end"}, "failure"},
                                         {{192}, "winrm-user-authorization-failed", {"end"}, "failure"},
                                         {{1295}, "winrm-user-authenticated", {"end"}, "success"},
                                         {{1536}, "winrm-authorizing-user", {"start"}, "unknown"},
                                         {{1537}, "winrm-user-authorized", {"end"}, "success"},
                                     });
  return kTable;
}

const TableFormatter& localSessionManagerTable() {
  static const TableFormatter kTable(
      {"host", "session"}, {
                               {{21}, "session-logon-success", {"access", "allowed", "start"}, "success"},
                               {{22}, "session-shell-start", {"access", "start"}, "unknown"},
                               {{23}, "session-logoff-success", {"access", "end"}, "success"},
                               {{24}, "session-disconnected", {"access", "end"}, "unknown"},
                               {{25}, "session-reconnection-success", {"access", "start"}, "success"},
                               {{39}, "session-disconnected-by-other", {"access", "end"}, "unknown"},
                               {{40}, "session-disconnected", {"access", "end"}, "unknown"},
                           });
  return kTable;
}

const TableFormatter& rdpClientTable() {
  static const TableFormatter kTable(
      {"host", "network", "session"},
      {
          {{1001, 1024}, "client-rdp-connection-attempt", {"access", "start"}, "unknown"},
          {{1002, 1025}, "client-rdp-connection-made", {"access", "allowed"}, "success"},
          {{1003, 1026}, "client-rdp-connection-ended", {"access", "end"}, "success"},
          {{1102}, "client-multi-transport-connection-attempt", {"access", "start"}, "unknown"},
          {{1103}, "client-multi-transport-connection-made", {"access", "allowed"}, "success"},
          {{1104}, "client-multi-transport-connection-failed", {"access", "denied"}, "failure"},
          {{1105}, "client-multi-transport-connection-ended", {"access", "end"}, "success"},
      });
  return kTable;
}

const TableFormatter& remoteConnectionManagerTable() {
  static const TableFormatter kTable(
      {"host", "network", "session"},
      {
          {{261}, "rdp-server-connection-received", {"access", "connection", "start"}, "unknown"},
          {{272}, "rdp-server-connection-started", {"access", "connection", "start"}, "unknown"},
          {{1149}, "rdp-server-user-auth-success", {"access", "connection", "allowed"}, "success"},
      });
  return kTable;
}

constexpr uint16_t kUserAuthenticationSucceeded = 1149;

}  // namespace

std::string_view SessionDisconnectReason(std::string_view decimalCode) {
  return lookUp(kSessionDisconnectReasons, decimalCode);
}

std::string_view RDPClientDisconnectReason(std::string_view decimalCode) {
  return lookUp(kRDPClientDisconnectReasons, decimalCode);
}

void winRMFormatter(event::ECSEvent& record) { winRMTable().Apply(record); }

std::vector<uint16_t> WinRMEventIDs() { return winRMTable().EventIDs(); }

void localSessionManagerFormatter(event::ECSEvent& record) {
  localSessionManagerTable().Apply(record);
  const Properties& properties = record.Action->Properties;
  if (const std::string* reason = TextProperty(properties, "Reason")) {
    const std::string_view text = SessionDisconnectReason(*reason);
    if (!text.empty()) record.Event->Reason.assign(text);
  }
  if (const std::string* user = TextProperty(properties, "User")) record.User->Name.assign(*user);
  // A console session gives "LOCAL" as its address: there is no remote peer to name.
  if (const std::string* address = TextProperty(properties, "Address")) {
    if (*address != "LOCAL" && CanonicalIP(*address)) record.Source->IP.assign(*address);
  }
}

void setDestination(event::ECSEvent& record, std::string_view server) {
  event::SourceDestFields& destination = *record.Destination;
  destination.Address.assign(server);
  if (CanonicalIP(server)) {
    destination.IP.assign(server);
  } else {
    destination.Domain.assign(server);
  }
}

void rdpClientFormatter(event::ECSEvent& record) {
  rdpClientTable().Apply(record);
  const Properties& properties = record.Action->Properties;
  const std::string* name = TextProperty(properties, "Name");
  const std::string* value = TextProperty(properties, "Value");
  if (name == nullptr || value == nullptr) return;
  if (*name == "Server Name") {
    setDestination(record, *value);
  } else if (*name == "Disconnect Reason") {
    const std::string_view text = RDPClientDisconnectReason(*value);
    if (!text.empty()) record.Event->Reason.assign(text);
  }
}

void remoteConnectionManagerFormatter(event::ECSEvent& record) {
  remoteConnectionManagerTable().Apply(record);
  if (record.Action->ID != kUserAuthenticationSucceeded) return;
  const Properties& properties = record.Action->Properties;
  if (const std::string* user = TextProperty(properties, "Param1")) record.User->Name.assign(*user);
  if (const std::string* domain = TextProperty(properties, "Param2")) record.User->Domain.assign(*domain);
  if (const std::string* address = TextProperty(properties, "Param3")) record.Source->IP.assign(*address);
}

}  // namespace ostrel::agent::collectors::etw::providers
