#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host_info.h"

namespace ostrel::platform {
namespace {

core::Error errnoError(const std::string& what, int err) {
  return core::Error::WithCode(what + ": " + std::strerror(err), err);
}

std::string trimSpace(std::string s) {
  const char* ws = " \t\r\n\v\f";
  auto end = s.find_last_not_of(ws);
  if (end == std::string::npos) return "";
  return s.substr(s.find_first_not_of(ws), end - s.find_first_not_of(ws) + 1);
}

int prefixLength(const unsigned char* mask, size_t len) {
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    for (int b = 7; b >= 0; --b) {
      if (mask[i] & (1u << b)) ++bits;
    }
  }
  return bits;
}

}  // namespace

core::Result<std::string> MachineID() {
  // systemd writes /etc/machine-id; older D-Bus installations keep the same value elsewhere.
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    std::string id = trimSpace(text.str());
    if (!id.empty()) return id;
  }
  return core::Error::New("open /etc/machine-id: no machine identity on this host");
}

core::Result<std::string> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return errnoError("gethostname", errno);
  return std::string(buf);
}

core::Result<std::vector<std::string>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return errnoError("getifaddrs", errno);
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);
  std::vector<std::string> out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    int prefix = 0;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      if (!inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) continue;
      if (ifa->ifa_netmask) {
        auto* m = reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask);
        prefix = prefixLength(reinterpret_cast<const unsigned char*>(&m->sin_addr), 4);
      }
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      if (!inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) continue;
      if (ifa->ifa_netmask) {
        auto* m = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask);
        prefix = prefixLength(reinterpret_cast<const unsigned char*>(&m->sin6_addr), 16);
      }
    } else {
      continue;
    }
    out.push_back(std::string(text) + "/" + std::to_string(prefix));
  }
  return out;
}

}  // namespace ostrel::platform
