#include "agent/collectors/etw/providers/security_auditing.h"

#include <algorithm>
#include <array>
#include <string>

#include "agent/collectors/etw/providers/etw_provider.h"

namespace ostrel::agent::collectors::etw::providers {

namespace {

constexpr std::string_view kProviderName = "Microsoft-Windows-Security-Auditing";

// The privileges whose use says something about an attack (token theft, debugging other
// processes, loading drivers, acting as the system); the others are used all day by ordinary
// programs.
constexpr auto kSensitive4673 = std::to_array<std::string_view>({
    "SeAssignPrimaryTokenPrivilege",
    "SeAuditPrivilege",
    "SeCreateTokenPrivilege",
    "SeDebugPrivilege",
    "SeImpersonatePrivilege",
    "SeLoadDriverPrivilege",
    "SeLockMemoryPrivilege",
    "SeSystemEnvironmentPrivilege",
    "SeTcbPrivilege",
    "SeEnableDelegationPrivilege",
});

// Operations on privileged objects also count the privileges that bypass file security.
constexpr auto kSensitive4674 = std::to_array<std::string_view>({
    "SeAssignPrimaryTokenPrivilege",
    "SeAuditPrivilege",
    "SeBackupPrivilege",
    "SeCreateTokenPrivilege",
    "SeDebugPrivilege",
    "SeImpersonatePrivilege",
    "SeLoadDriverPrivilege",
    "SeLockMemoryPrivilege",
    "SeRestorePrivilege",
    "SeSecurityPrivilege",
    "SeSystemEnvironmentPrivilege",
    "SeTakeOwnershipPrivilege",
});

// Group created, changed, deleted, or a member added or removed: the "target" of these events is
// the group, not a user.
constexpr auto kGroupMembershipEvents = std::to_array<uint16_t>({
    4727,
    4728,
    4729,
    4730,
    4731,
    4732,
    4733,
    4734,
    4735,
    4737,
    4754,
    4755,
    4756,
    4757,
    4758,
    4764,
    4799,
});

constexpr uint16_t kHandleRequested = 4656;
constexpr uint16_t kHandleClosed = 4658;
constexpr uint16_t kObjectAccessed = 4663;
constexpr uint16_t kPrivilegedService = 4673;
constexpr uint16_t kPrivilegedObject = 4674;

template <size_t N>
bool contains(const std::array<uint16_t, N>& ids, uint16_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII case-insensitive comparisons against lower-case patterns: the paths compared are ASCII,
// and a path with other letters is not one of them anyway.
bool equalsLower(std::string_view text, std::string_view lowerPattern) {
  return text.size() == lowerPattern.size() && std::equal(text.begin(), text.end(), lowerPattern.begin(),
                                                          [](char a, char b) { return lower(a) == b; });
}
bool startsWithLower(std::string_view text, std::string_view lowerPattern) {
  return text.size() >= lowerPattern.size() && equalsLower(text.substr(0, lowerPattern.size()), lowerPattern);
}
bool endsWithLower(std::string_view text, std::string_view lowerPattern) {
  return text.size() >= lowerPattern.size() &&
         equalsLower(text.substr(text.size() - lowerPattern.size()), lowerPattern);
}

template <size_t N>
bool namesPrivilege(const std::array<std::string_view, N>& sensitive, std::string_view privileges) {
  // Windows writes several privileges one per line ("SeTcbPrivilege\r\n\t\t\tSeDebugPrivilege");
  // exports that went through XML carry bare line feeds instead, and hold several all the same.
  const bool several = privileges.find_first_of("\r\n") != std::string_view::npos;
  for (std::string_view name : sensitive) {
    if (several ? privileges.find(name) != std::string_view::npos : privileges == name) return true;
  }
  return false;
}

}  // namespace

bool isExcludedExecutable(std::string_view path) {
  return equalsLower(path, R"(c:\program files (x86)\egambit\das\dasc.exe)") ||
         (startsWithLower(path, R"(c:\program files\sentinelone\sentinel agent)") &&
          endsWithLower(path, "sentinelagent.exe"));
}

bool privilegeFilter(uint16_t eventID, std::string_view privileges) {
  switch (eventID) {
    case kPrivilegedService:
      return namesPrivilege(kSensitive4673, privileges);
    case kPrivilegedObject:
      return namesPrivilege(kSensitive4674, privileges);
    default:
      return true;
  }
}

bool securityAuditingHeaderFilter(const ostrel::etw::EventHeader& header, ProcessTracker* tracker) {
  switch (header.ID) {
    case 4985:  // the state of a transaction changed
    case 5447:  // a filtering platform filter changed
    case 5449:  // a filtering platform provider context changed
      return false;
    case kHandleRequested:
    case kHandleClosed: {
      // Only these two need the tracker: the process-wide one is not taken for the others.
      ProcessTracker& processes = tracker != nullptr ? *tracker : GetProcessTracker();
      const auto process = processes.GetProcessInfo(header.ProcessID, /*cacheOnly=*/true);
      return !(process && isExcludedExecutable(process->Executable));
    }
    default:
      return true;
  }
}

bool securityAuditingPropertiesFilter(const ostrel::etw::Event& event, const Properties& properties) {
  switch (event.Header.ID) {
    case kHandleRequested:
    case kHandleClosed: {
      const std::string* process = TextProperty(properties, "ProcessName");
      return process == nullptr || !isExcludedExecutable(*process);
    }
    case kPrivilegedService:
    case kPrivilegedObject: {
      const std::string* privileges = TextProperty(properties, "PrivilegeList");
      return privileges != nullptr && privilegeFilter(event.Header.ID, *privileges);
    }
    default:
      return true;
  }
}

void securityAuditingFormatter(event::ECSEvent& record) {
  const uint16_t id = record.Action->ID;
  if (id == kObjectAccessed) {
    const Properties& properties = record.Action->Properties;
    const std::string* type = TextProperty(properties, "ObjectType");
    if (type != nullptr && (*type == "File" || *type == "Process")) {
      if (const std::string* name = TextProperty(properties, "ObjectName")) record.File->Path.assign(*name);
    }
    return;
  }
  if (contains(kGroupMembershipEvents, id)) {
    event::UserFields& user = *record.User;
    if (!user.Target) return;  // nothing was set on it
    if (!user.Group) user.Group = std::make_unique<event::GroupFields>();
    event::UserFields& target = *user.Target;
    user.Group->ID.swap(target.ID);
    user.Group->Name.swap(target.Name);
    user.Group->Domain.swap(target.Domain);
    target.ID.clear();
    target.Name.clear();
    target.Domain.clear();
  }
}

std::shared_ptr<const Provider> NewSecurityAuditingProvider(ProcessTracker* tracker) {
  auto p = std::make_shared<ETWProvider>();
  p->Name = std::string(kProviderName);
  p->HeaderFilter = [tracker](const ostrel::etw::EventHeader& h) {
    return securityAuditingHeaderFilter(h, tracker);
  };
  p->PropertiesFilter = [](const ostrel::etw::Event& e, Properties& properties) {
    return securityAuditingPropertiesFilter(e, properties);
  };
  p->Formatter = securityAuditingFormatter;
  return p;
}

}  // namespace ostrel::agent::collectors::etw::providers
