#include "agent/collectors/etw/providers/host_providers.h"

#include "agent/collectors/etw/providers/table_formatter.h"

namespace ostrel::agent::collectors::etw::providers {

namespace {

constexpr uint16_t kServiceInstalled = 7045;

const TableFormatter& serviceControlManagerTable() {
  static const TableFormatter kTable(
      {"host", "configuration"},
      {{{kServiceInstalled}, "new-service-installed", {"installation"}, "success"}});
  return kTable;
}

const TableFormatter& smartCardTable() {
  static const TableFormatter kTable(
      {"host"}, {
                    {{100}, "smartcard-verification-failure", {"access", "denied"}, "failure"},
                    {{101}, "smartcard-verification-success", {"access", "allowed"}, "success"},
                });
  return kTable;
}

// AppLocker says what it did or would have done; whether the program then ran well is not its to say.
const TableFormatter& appLockerTable() {
  static const TableFormatter kTable({"host", "package"},
                                     {
                                         {{8003, 8006}, "execution-would-have-been-blocked", {"allowed"}, {}},
                                         {{8004, 8007, 8022, 8025}, "execution-blocked", {"denied"}, {}},
                                     });
  return kTable;
}

const TableFormatter& dfsnServerTable() {
  static const TableFormatter kTable({"host", "configuration", "file"},
                                     {
                                         {{514}, "dfsn-namespace-added", {"creation"}, "success"},
                                         {{515}, "dfsn-namespace-removed", {"deletion"}, "success"},
                                     });
  return kTable;
}

const TableFormatter& dhcpServerTable() {
  static const TableFormatter kTable(
      {"host", "configuration"}, {
                                     {{1031, 1032}, "dhcp-server-callout-dll-error", {"error"}, "failure"},
                                     {{1033}, "dhcp-server-load-dll-success", {"change"}, "success"},
                                     {{1034}, "dhcp-server-load-dll-failure", {"error"}, "failure"},
                                 });
  return kTable;
}

const TableFormatter& dnsServerTable() {
  static const TableFormatter kTable({"host", "configuration"},
                                     {{{541}, "dns-server-setting-changed", {"change"}, "success"}});
  return kTable;
}

const TableFormatter& dnsServerServiceTable() {
  static const TableFormatter kTable({"host"}, {
                                                   {{150}, "plugin-dll-load-failed", {"error"}, "failure"},
                                                   {{770}, "plugin-dll-load-success", {"info"}, "success"},
                                                   {{771}, "", {}, "unknown"},
                                               });
  return kTable;
}

const TableFormatter& driverUserModeTable() {
  static const TableFormatter kTable(
      {"host", "driver"}, {
                              {{2003}, "query-load-usb-driver", {"info"}, "unknown"},
                              {{2004, 2006}, "loading-usb-driver", {"info"}, "unknown"},
                              {{2010}, "usb-device-power-event", {"info"}, "unknown"},
                              {{2100, 2101, 2105, 2106}, "power-operation-usb-device", {"info"}, "unknown"},
                          });
  return kTable;
}

const TableFormatter& eventlogTable() {
  static const TableFormatter kTable({"host"},
                                     {
                                         {{104}, "system-log-cleared", {"deletion"}, "success"},
                                         {{517, 1102}, "audit-log-cleared", {"deletion"}, "success"},
                                         {{1100}, "event-logging-shutdown", {"end"}, "success"},
                                     });
  return kTable;
}

const TableFormatter& kernelGeneralTable() {
  static const TableFormatter kTable({"host"},
                                     {
                                         {{1}, "system-time-changed", {"change"}, "success"},
                                         {{12}, "windows-startup", {"start"}, "success"},
                                         {{13}, "windows-shutdown", {"end"}, "success"},
                                         {{16}, "hive-access-history-cleared", {"deletion"}, "success"},
                                     });
  return kTable;
}

const TableFormatter& lsaTable() {
  static const TableFormatter kTable(
      {"host"}, {{{300}, "lsa-groups-affected-to-session", {"info", "change"}, "success"}});
  return kTable;
}

void setPluginDLL(event::ECSEvent& record, const std::string& path) {
  record.DLL->Path.assign(path);
  record.DLL->Name.assign(LastPathPart(path));
}

void setFromProperty(std::string& field, const Properties& properties, std::string_view name) {
  if (const std::string* text = TextProperty(properties, name)) field.assign(*text);
}

}  // namespace

bool serviceControlManagerHeaderFilter(const ostrel::etw::EventHeader& header) {
  return header.ID == kServiceInstalled;
}

void serviceControlManagerFormatter(event::ECSEvent& record) { serviceControlManagerTable().Apply(record); }
void smartCardFormatter(event::ECSEvent& record) { smartCardTable().Apply(record); }
void appLockerFormatter(event::ECSEvent& record) { appLockerTable().Apply(record); }
void dfsnServerFormatter(event::ECSEvent& record) { dfsnServerTable().Apply(record); }
void dhcpServerFormatter(event::ECSEvent& record) { dhcpServerTable().Apply(record); }
void driverUserModeFormatter(event::ECSEvent& record) { driverUserModeTable().Apply(record); }
void eventlogFormatter(event::ECSEvent& record) { eventlogTable().Apply(record); }
void kernelGeneralFormatter(event::ECSEvent& record) { kernelGeneralTable().Apply(record); }

void dnsServerFormatter(event::ECSEvent& record) {
  dnsServerTable().Apply(record);
  const Properties& properties = record.Action->Properties;
  const std::string* setting = TextProperty(properties, "Setting");
  if (setting == nullptr || *setting != "serverlevelplugindll") return;
  if (const std::string* path = TextProperty(properties, "NewValue")) setPluginDLL(record, *path);
}

void dnsServerServiceFormatter(event::ECSEvent& record) {
  dnsServerServiceTable().Apply(record);
  if (const std::string* path = TextProperty(record.Action->Properties, "param1"))
    setPluginDLL(record, *path);
}

void bitsFormatter(event::ECSEvent& record) {
  const uint16_t code = record.Event->Code;
  if (code != 59 && code != 60) return;
  if (const std::string* name = TextProperty(record.Action->Properties, "name"))
    record.File->Name.assign(*name);
}

void lsaFormatter(event::ECSEvent& record) {
  lsaTable().Apply(record);
  const Properties& properties = record.Action->Properties;
  event::UserFields& user = *record.User;
  setFromProperty(user.Name, properties, "TargetUserName");
  setFromProperty(user.Domain, properties, "TargetDomainName");
  setFromProperty(user.ID, properties, "TargetUserSid");
}

}  // namespace ostrel::agent::collectors::etw::providers
