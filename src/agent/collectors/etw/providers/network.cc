#include "agent/collectors/etw/providers/network.h"

#include <charconv>
#include <string_view>

namespace ostrel::agent::collectors::etw::providers {

namespace {

// TCP connect attempts (IPv4, IPv6): the provider writes them before the peer has answered.
bool isAttempt(uint16_t id) { return id == 12 || id == 28; }
// UDP sends (IPv4, IPv6).
bool isUDP(uint16_t id) { return id == 42 || id == 58; }
// TCP accepts (IPv4, IPv6): the local end is the one that was connected to.
bool isInbound(uint16_t id) { return id == 15 || id == 31; }

bool isText(const Properties& properties, std::string_view name, std::string_view text) {
  const std::string* value = TextProperty(properties, name);
  return value != nullptr && *value == text;
}

void takeEnd(Properties& properties, const char* addressName, const char* portName,
             event::SourceDestFields& end) {
  if (const auto it = properties.find(addressName); it != properties.end() && it->second.IsString()) {
    end.IP.assign(it->second.AsString());
    properties.erase(it);
  }
  if (const auto it = properties.find(portName); it != properties.end() && it->second.IsString()) {
    const std::string& text = it->second.AsString();
    int64_t port = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // A port that is not a decimal number stays in the properties as it was written.
    if (ec == std::errc() && ptr == text.data() + text.size() && !text.empty()) {
      end.Port = port;
      properties.erase(it);
    }
  }
}

}  // namespace

bool NetworkProvider::ValidateProperties(const ostrel::etw::Event&, Properties& properties) const {
  return !(isText(properties, "saddr", "127.0.0.1") && isText(properties, "daddr", "127.0.0.1"));
}

void NetworkProvider::Format(event::ECSEvent& ev) const {
  const uint16_t id = ev.Action->ID;
  ev.Event->Provider.assign("OSTREL-Endpoint");
  ev.Event->Code = 3;
  ev.Event->Category = {"network"};
  ev.Event->Type = {"connection"};
  ev.Event->Action.assign("connected-to");
  ev.Event->Outcome.assign(isAttempt(id) ? "unknown" : "success");
  ev.Network->Transport.assign(isUDP(id) ? "udp" : "tcp");
  Properties& properties = ev.Action->Properties;
  if (isInbound(id)) {
    takeEnd(properties, "saddr", "sport", *ev.Destination);
    takeEnd(properties, "daddr", "dport", *ev.Source);
  } else {
    takeEnd(properties, "saddr", "sport", *ev.Source);
    takeEnd(properties, "daddr", "dport", *ev.Destination);
  }
}

}  // namespace ostrel::agent::collectors::etw::providers
