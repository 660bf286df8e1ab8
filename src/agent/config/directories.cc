#include <cctype>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "agent/config/config.h"
#include "platform/agent_paths.h"

namespace ostrel::agent::config {
namespace {

struct Directories {
  std::string install, config, data, logs, backupConfig, oldSystemConfig;
};

struct DirectoryState {
  std::shared_mutex mu;
  bool computed = false;
  Directories dirs;
};

DirectoryState& state() {
  static DirectoryState s;
  return s;
}

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string lookup(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

Directories compute() {
  const platform::DirectoryTemplates t = platform::AgentDirectoryTemplates();
  return Directories{ExpandEnv(t.install), ExpandEnv(t.config),       ExpandEnv(t.data),
                     ExpandEnv(t.logs),    ExpandEnv(t.backupConfig), ExpandEnv(t.oldSystemConfig)};
}

template <class F>
std::string read(F pick) {
  DirectoryState& s = state();
  {
    std::shared_lock lock(s.mu);
    if (s.computed) return pick(s.dirs);
  }
  std::unique_lock lock(s.mu);
  if (!s.computed) {
    s.dirs = compute();
    s.computed = true;
  }
  return pick(s.dirs);
}

}  // namespace

std::string ExpandEnv(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    if (text[i + 1] == '{') {
      size_t close = text.find('}', i + 2);
      if (close != std::string_view::npos && close > i + 2) {
        out += lookup(std::string(text.substr(i + 2, close - i - 2)));
        i = close;
        continue;
      }
      out.push_back('$');
      continue;
    }
    size_t end = i + 1;
    while (end < text.size() && isNameChar(text[end])) ++end;
    if (end == i + 1) {
      out.push_back('$');
      continue;
    }
    out += lookup(std::string(text.substr(i + 1, end - i - 1)));
    i = end - 1;
  }
  return out;
}

void InitDirectories() {
  Directories dirs = compute();
  DirectoryState& s = state();
  std::unique_lock lock(s.mu);
  s.dirs = std::move(dirs);
  s.computed = true;
}

std::string InstallDirectory() {
  return read([](const Directories& d) { return d.install; });
}
std::string ConfigDirectory() {
  return read([](const Directories& d) { return d.config; });
}
std::string DataDirectory() {
  return read([](const Directories& d) { return d.data; });
}
std::string LogsDirectory() {
  return read([](const Directories& d) { return d.logs; });
}
std::string BackupConfigDirectory() {
  return read([](const Directories& d) { return d.backupConfig; });
}
std::string OldSystemConfigDirectory() {
  return read([](const Directories& d) { return d.oldSystemConfig; });
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  const char sep = platform::PathSeparator();
  std::string out(dir);
  if (!out.empty() && out.back() != sep && out.back() != '/') out.push_back(sep);
  out += name;
  return out;
}

}  // namespace ostrel::agent::config
