#include "platform/os/linux/os_info_linux.h"

#include <sys/utsname.h>

#include <fstream>
#include <map>
#include <sstream>

#include "platform/os_type.h"

namespace ostrel::platform {
namespace {

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// A shell-style value: double quotes honour the escapes \" \\ \$ \`, single quotes none.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  v = v.substr(1, v.size() - 2);
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      const char next = v[i + 1];
      if (next == '"' || next == '\\' || next == '$' || next == '`') {
        out.push_back(next);
        ++i;
        continue;
      }
    }
    out.push_back(v[i]);
  }
  return out;
}

std::map<std::string, std::string, std::less<>> parse(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    values[std::string(trim(line.substr(0, eq)))] = unquote(trim(line.substr(eq + 1)));
  }
  return values;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return false;
  out = buf.str();
  return true;
}

}  // namespace

void ApplyOSRelease(std::string_view text, OSIdentity& id) {
  const auto values = parse(text);
  auto get = [&](std::string_view key) -> std::string {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  const std::string pretty = get("PRETTY_NAME");
  const std::string name = get("NAME");
  id.full = pretty.empty() ? name : pretty;
  id.name = name.empty() ? pretty : name;
  id.version = get("VERSION_ID");
}

OSIdentity ReadOSIdentityFrom(const std::vector<std::string>& osReleasePaths) {
  OSIdentity id;
  id.family = id.platform = id.type = std::string(OSType());
  for (const auto& path : osReleasePaths) {
    std::string text;
    if (readFile(path, text)) {
      ApplyOSRelease(text, id);
      break;
    }
  }
  struct utsname u {};
  if (uname(&u) == 0) id.kernel = u.release;
  return id;
}

OSIdentity ReadOSIdentity() { return ReadOSIdentityFrom({"/etc/os-release", "/usr/lib/os-release"}); }

std::string ArchitectureFromMachine(std::string_view machine) {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"x86_64", "amd64"},    {"amd64", "amd64"}, {"aarch64", "arm64"},   {"arm64", "arm64"},
      {"i386", "386"},        {"i486", "386"},    {"i586", "386"},        {"i686", "386"},
      {"armv6l", "arm"},      {"armv7l", "arm"},  {"ppc64le", "ppc64le"}, {"s390x", "s390x"},
      {"riscv64", "riscv64"},
  };
  auto it = kNames.find(machine);
  return it == kNames.end() ? std::string(machine) : it->second;
}

std::string Architecture() {
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return ArchitectureFromMachine(u.machine);
}

}  // namespace ostrel::platform
