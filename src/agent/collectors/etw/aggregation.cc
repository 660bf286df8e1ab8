#include "agent/collectors/etw/aggregation.h"

#include <algorithm>
#include <string_view>

#include "agent/utils/coerce.h"

namespace ostrel::agent::collectors::etw {

namespace {

constexpr int64_t kWellKnownUDPPorts[] = {53,  67,  68,   123,  137,  138,  139,  161,  162,  500,  514,
                                          546, 547, 1812, 1813, 1900, 3702, 4500, 5353, 5354, 5355, 8002};

constexpr std::string_view kSecurityAuditing = "Microsoft-Windows-Security-Auditing";
constexpr std::string_view kLsa = "LsaSrv";
constexpr std::string_view kPowerShell = "Microsoft-Windows-PowerShell";
constexpr std::string_view kEndpoint = "OSTREL-Endpoint";
constexpr std::string_view kTaskScheduler = "Microsoft-Windows-TaskScheduler";
constexpr std::string_view kWmi = "Microsoft-Windows-WMI-Activity";

// Joins key parts with ":"; every part is appended in its plain text form.
class Key {
 public:
  Key& text(std::string_view v) {
    sep();
    out_.append(v);
    return *this;
  }
  Key& num(int64_t v) {
    sep();
    out_.append(std::to_string(v));
    return *this;
  }
  Key& property(const event::ECSEvent& r, std::string_view name) {
    if (!r.Action) return text(kAbsentKeyPart);
    auto it = r.Action->Properties.find(name);
    if (it == r.Action->Properties.end()) return text(kAbsentKeyPart);
    if (it->second.IsString()) return text(it->second.AsString());
    return text(utils::AsString(it->second));
  }
  Key& udpPort(int64_t port) { return num(IsWellKnownUDPPort(port) ? port : 0); }
  std::string done() { return std::move(out_); }

 private:
  void sep() {
    if (!first_) out_.push_back(':');
    first_ = false;
  }
  std::string out_;
  bool first_ = true;
};

std::string_view provider(const event::ECSEvent& r) {
  return r.Event ? std::string_view(r.Event->Provider) : "";
}
int64_t code(const event::ECSEvent& r) { return r.Event ? r.Event->Code : 0; }
int64_t pid(const event::ECSEvent& r) { return r.Process ? r.Process->Pid : 0; }
std::string_view transport(const event::ECSEvent& r) {
  return r.Network ? std::string_view(r.Network->Transport) : "";
}
std::string_view userId(const event::ECSEvent& r) { return r.User ? std::string_view(r.User->ID) : ""; }
std::string_view userName(const event::ECSEvent& r) { return r.User ? std::string_view(r.User->Name) : ""; }
std::string_view userDomain(const event::ECSEvent& r) {
  return r.User ? std::string_view(r.User->Domain) : "";
}
std::string_view ip(const std::unique_ptr<event::SourceDestFields>& g) {
  return g ? std::string_view(g->IP) : "";
}
int64_t port(const std::unique_ptr<event::SourceDestFields>& g) { return g ? g->Port : 0; }

}  // namespace

bool IsWellKnownUDPPort(int64_t port) {
  return std::find(std::begin(kWellKnownUDPPorts), std::end(kWellKnownUDPPorts), port) !=
         std::end(kWellKnownUDPPorts);
}

bool etwEventAggregation::CanBeAggregated(const event::ECSEvent& r) const {
  const std::string_view p = provider(r);
  const int64_t c = code(r);
  if (p == kTaskScheduler || p == kWmi) return true;
  if (p == kSecurityAuditing) return c == 4674 || c == 5156;
  if (p == kLsa) return c == 300;
  if (p == kPowerShell) return c >= 4100 && c <= 4106;
  if (p == kEndpoint) return c == 3 || c == 22;
  return false;
}

std::string etwEventAggregation::AggregationKey(const event::ECSEvent& r) const {
  const std::string_view p = provider(r);
  const int64_t c = code(r);
  Key k;
  if (p == kLsa) {
    return k.text(userId(r)).text(userDomain(r)).property(r, "SidList").done();
  }
  if (p == kEndpoint) {
    if (c == 3) {
      if (transport(r) == "udp") {
        return k.num(pid(r))
            .text(ip(r.Source))
            .udpPort(port(r.Source))
            .text(ip(r.Destination))
            .udpPort(port(r.Destination))
            .done();
      }
      return k.num(pid(r)).text(ip(r.Source)).text(ip(r.Destination)).num(port(r.Destination)).done();
    }
    if (c == 22) {
      const event::DNSFields* dns = r.DNS.get();
      const event::DNSQuestionFields* q = dns ? dns->Question.get() : nullptr;
      return k.num(pid(r))
          .text(dns ? std::string_view(dns->Type) : "")
          .text(q ? std::string_view(q->Type) : "")
          .text(q ? std::string_view(q->Name) : "")
          .text(dns ? std::string_view(dns->ResponseCode) : "")
          .done();
    }
    return {};
  }
  if (p == kPowerShell) {
    if (c >= 4100 && c <= 4103) return k.num(pid(r)).num(c).property(r, "ContextInfo").done();
    if (c >= 4104 && c <= 4106) return k.num(pid(r)).num(c).property(r, "ScriptBlockId").done();
    return {};
  }
  if (p == kWmi) {
    return k.num(pid(r)).num(c).text(userName(r)).text(userDomain(r)).property(r, "Operation").done();
  }
  if (p == kTaskScheduler) {
    return k.num(pid(r)).num(c).property(r, "TaskName").done();
  }
  if (p == kSecurityAuditing) {
    if (c == 4673 || c == 4674) {
      return k.num(c).num(pid(r)).text(userId(r)).text(userDomain(r)).property(r, "PrivilegeList").done();
    }
    if (c == 5156) {
      const std::string_view t = transport(r);
      if (t == "udp") {
        return k.num(pid(r))
            .text(ip(r.Source))
            .udpPort(port(r.Source))
            .text(ip(r.Destination))
            .udpPort(port(r.Destination))
            .property(r, "RemoteUserID")
            .done();
      }
      if (t == "tcp") {
        return k.num(pid(r))
            .text(ip(r.Source))
            .text(ip(r.Destination))
            .num(port(r.Destination))
            .property(r, "RemoteUserID")
            .done();
      }
      return k.num(pid(r))
          .text(ip(r.Source))
          .num(port(r.Source))
          .text(ip(r.Destination))
          .num(port(r.Destination))
          .property(r, "RemoteUserID")
          .done();
    }
  }
  return {};
}

}  // namespace ostrel::agent::collectors::etw
