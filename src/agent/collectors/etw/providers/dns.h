#pragma once
// DNSProvider: the DNS client provider's record. Each completed query (event 3008) becomes the
// agent's own DNS event ("OSTREL-Endpoint", code 22) with the question, the response code and
// the answers: host names a query was redirected to (CNAME and the like) and resolved addresses.
//
// Queries for names of no interest are dropped before formatting: the operating system's own
// update, telemetry, sign-in, office and cloud services, reverse lookups, local names,
// connectivity probes, browser update and safe-browsing hosts, advertising and analytics
// networks, content-delivery networks, social and video sites, and certificate-status hosts.
//
// Thread-safety: keeps no state; safe from any thread.

#include <optional>
#include <string_view>

#include "agent/collectors/etw/providers/etw_provider.h"

namespace ostrel::agent::collectors::etw::providers {

class DNSProvider : public ETWProvider {
 public:
  explicit DNSProvider(ETWProvider base) : ETWProvider(std::move(base)) {}

  // Keeps events whose QueryName is present and not excluded (compared as written).
  bool ValidateProperties(const ostrel::etw::Event& event, Properties& properties) const override;
  void Format(event::ECSEvent& record) const override;
};

// The name of a DNS record type given as decimal text ("5" is "CNAME"); empty when unknown.
std::string_view DNSRecordTypeName(std::string_view number);
// The response code of a query status given as decimal text (DNS response codes and the Windows
// DNS errors of the 9000 range, "9003" is "NXDOMAIN", "9501", no records, is "NOERROR");
// nothing when unknown.
std::optional<std::string_view> DNSResponseCodeName(std::string_view status);

}  // namespace ostrel::agent::collectors::etw::providers
