#pragma once
// WMI activity ("Microsoft-Windows-WMI-Activity"): provider errors and starts are kept; of the
// operations (event 11) only queries and method executions started by someone other than the
// system itself, which runs WMI queries all day.
//
// Thread-safety: the filter keeps no state; the system account's name is resolved once, when the
// record is built, before its session runs.

#include <string>
#include <string_view>

#include "agent/collectors/etw/provider.h"
#include "agent/collectors/etw/providers/etw_provider.h"
#include "etw/event.h"
#include "platform/account_lookup.h"

namespace ostrel::agent::collectors::etw::providers {

// What the system account is called when the host cannot say.
inline constexpr std::string_view kDefaultSystemUser = "NT AUTHORITY\\SYSTEM";

// The local system account (S-1-5-18) as "<domain>\<name>", or kDefaultSystemUser when the lookup
// fails (as it always does on a platform without security identifiers).
std::string getSystemUser(platform::AccountLookup& accounts);

// Keeps an event whose Operation is not a text; drops a connection ("IWbemServices::Connect");
// keeps every other event but 11, which it keeps only for an Operation starting with
// "Start IWbemServices::Exec" whose User is not `systemUser`.
bool wmiPropertiesFilter(const ostrel::etw::Event& event, const Properties& properties,
                         std::string_view systemUser);

// The catalogue record's property filter: resolves the system account through `accounts` now,
// once, and compares every event with that name. `accounts` is not kept.
eventPropertiesFilter NewWMIPropertiesFilter(platform::AccountLookup& accounts);

}  // namespace ostrel::agent::collectors::etw::providers
