#include <string>

#include "agent/config/config.h"
#include "core/log.h"
#include "core/ticker.h"
#include "platform/host_info.h"

namespace ostrel::agent::config {

IPList FilterInterfaceAddresses(const std::vector<std::string>& addresses) {
  IPList out;
  for (const std::string& text : addresses) {
    std::string ip = text.substr(0, text.find('/'));
    if (ip == "::1" || ip == "127.0.0.1") continue;
    out.push_back(std::move(ip));
  }
  return out;
}

void RefreshHostIPs(const AddressLister& lister) {
  auto addresses = lister ? lister() : platform::InterfaceAddresses();
  if (!addresses.ok()) {
    log::Error().Err(addresses.error()).Msg("Impossible to retrieve interface IPs");
    return;
  }
  SetHostIPs(FilterInterfaceAddresses(*addresses));
}

void HostIPsUpdater(const core::Context& ctx, core::Duration period, AddressLister lister) {
  RefreshHostIPs(lister);
  core::Ticker ticker(period);
  while (ticker.Wait(ctx)) RefreshHostIPs(lister);
}

}  // namespace ostrel::agent::config
