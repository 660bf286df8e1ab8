#include "agent/collectors/etw/providers/wmi.h"

namespace ostrel::agent::collectors::etw::providers {

namespace {
constexpr std::string_view kLocalSystemSID = "S-1-5-18";
constexpr uint16_t kOperation = 11;
}  // namespace

std::string getSystemUser(platform::AccountLookup& accounts) {
  // The name is localised on Windows ("NT-AUTORITÄT\SYSTEM"), so it is asked for, not assumed.
  auto account = accounts.LookupSID(kLocalSystemSID);
  if (!account.ok()) return std::string(kDefaultSystemUser);
  return account->Domain + "\\" + account->Name;
}

bool wmiPropertiesFilter(const ostrel::etw::Event& event, const Properties& properties,
                         std::string_view systemUser) {
  const auto operation = properties.find("Operation");
  if (operation == properties.end() || !operation->second.IsString()) return true;
  const std::string& op = operation->second.AsString();
  if (op == "IWbemServices::Connect") return false;
  if (event.Header.ID != kOperation) return true;
  if (!op.starts_with("Start IWbemServices::Exec")) return false;
  const auto user = properties.find("User");
  return user == properties.end() || !user->second.IsString() || user->second.AsString() != systemUser;
}

eventPropertiesFilter NewWMIPropertiesFilter(platform::AccountLookup& accounts) {
  return [systemUser = getSystemUser(accounts)](const ostrel::etw::Event& event, Properties& properties) {
    return wmiPropertiesFilter(event, properties, systemUser);
  };
}

}  // namespace ostrel::agent::collectors::etw::providers
