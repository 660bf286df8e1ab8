// The service manager on Linux: systemd, where it is the init system.
//
// Each service is one unit file, <unit dir>/<name>.service, generated from the definition. The
// definition itself (display name, description, the Windows-form command line, start type,
// recovery actions) is kept in the unit's [X-Ostrel] section, which systemd ignores, so that a
// definition read back is the one written; the systemd directives are derived from it:
//   ExecStart     the command line's arguments, quoted for systemd
//   Restart       on-failure for a restart action (also after an exit with status 0, as the
//                 Windows manager does), no otherwise; RestartSec its delay
//   FailureAction reboot for a reboot action
//   WantedBy      multi-user.target for an automatic start (then enabled)
// The stored environment is a drop-in, <name>.service.d/environment.conf. Start, stop and status go
// through systemctl; the system logger is the journal (native protocol on its socket).
//
// Every system path sits under $OSTREL_ROOT (unset: the real system), so a scratch root never
// touches the host's services: the marker $OSTREL_ROOT/run/systemd/system, the unit directory
// $OSTREL_ROOT/etc/systemd/system, the program $OSTREL_ROOT/usr/bin/systemctl and the journal
// socket $OSTREL_ROOT/run/systemd/journal/socket.

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/context.h"
#include "platform/linux/unique_fd.h"
#include "platform/process_spawn.h"
#include "platform/service_manager.h"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

core::Error doesNotExist() {
  return core::Error::WithCode("The specified service does not exist as an installed service.",
                               kErrorServiceDoesNotExist);
}

std::string rootPrefix() {
  const char* root = std::getenv("OSTREL_ROOT");
  return root ? root : "";
}

// systemd's quoting inside ExecStart: double quotes with C escapes; "%" and "$" doubled so that
// neither specifiers nor variables are expanded.
std::string quoteForSystemd(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out.push_back(c);
    }
  }
  return out + "\"";
}

const char* startTypeName(StartType t) {
  switch (t) {
    case StartType::kManual:
      return "manual";
    case StartType::kDisabled:
      return "disabled";
    case StartType::kAutomatic:
      break;
  }
  return "automatic";
}

StartType parseStartType(const std::string& s) {
  if (s == "manual") return StartType::kManual;
  if (s == "disabled") return StartType::kDisabled;
  return StartType::kAutomatic;
}

// "restart:100 reboot:5000": types and delays in milliseconds.
std::string formatActions(const std::vector<RecoveryAction>& actions) {
  std::string out;
  for (const auto& a : actions) {
    if (!out.empty()) out.push_back(' ');
    out += std::to_string(static_cast<uint32_t>(a.type)) + ":" + std::to_string(a.delay.count());
  }
  return out;
}

std::vector<RecoveryAction> parseActions(const std::string& text) {
  std::vector<RecoveryAction> out;
  std::istringstream in(text);
  std::string item;
  while (in >> item) {
    const auto colon = item.find(':');
    if (colon == std::string::npos) continue;
    uint32_t type = 0;
    long long delay = 0;
    std::from_chars(item.data(), item.data() + colon, type);
    std::from_chars(item.data() + colon + 1, item.data() + item.size(), delay);
    out.push_back({static_cast<RecoveryType>(type), std::chrono::milliseconds(delay)});
  }
  return out;
}

struct Unit {
  ServiceDefinition definition;
  RecoveryPolicy recovery;
};

// A newline in a value would let it add directives of its own.
core::Error checkValue(const std::string& field, const std::string& value) {
  if (value.find_first_of("\r\n") != std::string::npos) {
    return core::Error::WithCode("the service's " + field + " holds a line break", EINVAL);
  }
  return {};
}

core::Result<std::string> renderUnit(const Unit& unit) {
  const ServiceDefinition& d = unit.definition;
  for (const auto& [field, value] :
       std::initializer_list<std::pair<const char*, const std::string*>>{{"name", &d.name},
                                                                         {"display name", &d.displayName},
                                                                         {"description", &d.description},
                                                                         {"command line", &d.commandLine},
                                                                         {"user name", &d.userName}}) {
    if (auto err = checkValue(field, *value)) return err;
  }
  for (const auto& dep : d.dependencies) {
    if (auto err = checkValue("dependency", dep)) return err;
  }
  const std::vector<std::string> args = SplitWindowsCommandLine(d.commandLine);
  if (args.empty()) return core::Error::WithCode("the service's command line is empty", EINVAL);

  std::ostringstream u;
  u << "# Generated by ostrel-agent from the service definition " << d.name
    << "; changes are overwritten.\n[Unit]\nDescription=" << (d.displayName.empty() ? d.name : d.displayName)
    << "\n";
  u << "Wants=network-online.target\nAfter=network-online.target\n";
  for (const auto& dep : d.dependencies) u << "Requires=" << dep << ".service\nAfter=" << dep << ".service\n";
  // The Windows manager applies recovery actions without limit; systemd would give up after five
  // starts in ten seconds.
  u << "StartLimitIntervalSec=0\n";
  u << "\n[Service]\nType=simple\nExecStart=";
  for (size_t i = 0; i < args.size(); ++i) u << (i ? " " : "") << quoteForSystemd(args[i]);
  u << "\n";
  if (!d.userName.empty()) u << "User=" << d.userName << "\n";
  const RecoveryAction first =
      unit.recovery.actions.empty() ? RecoveryAction{} : unit.recovery.actions.front();
  if (first.type == RecoveryType::kRestart) {
    // The Windows manager restarts a service whose process ends while it is running, whatever its
    // exit status; the agent relies on that when it exits with status 0 after putting an update in
    // place. systemd counts a status 0 as success, so it is named as a restart trigger (a stop that
    // systemd itself asked for is never followed by a restart).
    u << "Restart=on-failure\nRestartForceExitStatus=0\nRestartSec=" << first.delay.count() << "ms\n";
  } else {
    u << "Restart=no\n";
    if (first.type == RecoveryType::kReboot) u << "FailureAction=reboot\n";
  }
  if (d.startType == StartType::kAutomatic) u << "\n[Install]\nWantedBy=multi-user.target\n";
  u << "\n[X-Ostrel]\n";
  u << "DisplayName=" << d.displayName << "\nDescription=" << d.description
    << "\nCommandLine=" << d.commandLine << "\nStartType=" << startTypeName(d.startType)
    << "\nDelayedAutoStart=" << (d.delayedAutoStart ? 1 : 0) << "\nInteractive=" << (d.interactive ? 1 : 0)
    << "\nUserName=" << d.userName << "\nRecoveryActions=" << formatActions(unit.recovery.actions)
    << "\nFailureResetPeriodSec=" << unit.recovery.resetPeriod.count() << "\n";
  for (const auto& dep : d.dependencies) u << "Dependency=" << dep << "\n";
  return u.str();
}

std::string execText(const std::string& cmd, const core::Result<SpawnOutput>& out) {
  if (!out.ok()) return cmd + ": " + out.error().Message();
  std::string text = out->stderrText.empty() ? out->stdoutText : out->stderrText;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return cmd + " failed (exit status " + std::to_string(out->exitCode) + ")" +
         (text.empty() ? "" : ": " + text);
}

// systemd's time spans as "systemctl show" writes them ("1min 30s", "90s", "500ms", "infinity").
std::optional<std::chrono::milliseconds> parseTimeSpan(const std::string& text) {
  static const std::map<std::string, double> kUnits = {
      {"us", 0.001}, {"ms", 1}, {"s", 1000}, {"sec", 1000}, {"min", 60000}, {"h", 3600000}, {"d", 86400000}};
  double total = 0;
  size_t i = 0;
  bool any = false;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    size_t j = i;
    while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.')) ++j;
    if (j == i) return std::nullopt;
    const double value = std::strtod(text.substr(i, j - i).c_str(), nullptr);
    size_t k = j;
    while (k < text.size() && std::isalpha(static_cast<unsigned char>(text[k]))) ++k;
    const std::string unit = text.substr(j, k - j);
    auto it = kUnits.find(unit.empty() ? "s" : unit);
    if (it == kUnits.end()) return std::nullopt;
    total += value * it->second;
    any = true;
    i = k;
  }
  if (!any) return std::nullopt;
  return std::chrono::milliseconds(static_cast<int64_t>(total));
}

class SystemdServiceManager : public ServiceManager {
 public:
  explicit SystemdServiceManager(std::string root)
      : unitDir_(root + "/etc/systemd/system"),
        systemctl_(root + "/usr/bin/systemctl"),
        journalSocket_(root + "/run/systemd/journal/socket"),
        spawner_(NewProcessSpawner()) {}

  std::string SystemName() const override { return "linux-systemd"; }

  core::Error CreateService(const ServiceDefinition& definition) override {
    std::lock_guard lock(mu_);
    if (fs::exists(unitPath(definition.name))) {
      return core::Error::WithCode("The specified service already exists.", kErrorServiceExists);
    }
    if (auto err = writeUnit(Unit{definition, {}})) return err;
    if (auto err = systemctl({"daemon-reload"})) return err;
    if (definition.startType == StartType::kAutomatic)
      return systemctl({"enable", unitName(definition.name)});
    return {};
  }

  core::Error DeleteService(const std::string& name) override {
    std::lock_guard lock(mu_);
    if (!fs::exists(unitPath(name))) return doesNotExist();
    // Disabling a unit that was never enabled is not a failure worth keeping the file for.
    (void)systemctl({"disable", unitName(name)});
    std::error_code ec;
    fs::remove(unitPath(name), ec);
    if (ec) return core::Error::WithCode("remove " + unitPath(name) + ": " + ec.message(), ec.value());
    fs::remove_all(dropInDir(name), ec);
    return systemctl({"daemon-reload"});
  }

  core::Result<ServiceDefinition> QueryConfig(const std::string& name) override {
    std::lock_guard lock(mu_);
    auto unit = readUnit(name);
    if (!unit.ok()) return unit.error();
    return unit->definition;
  }

  core::Error ChangeCommandLine(const std::string& name, const std::string& commandLine) override {
    std::lock_guard lock(mu_);
    auto unit = readUnit(name);
    if (!unit.ok()) return unit.error();
    unit->definition.commandLine = commandLine;
    if (auto err = writeUnit(*unit)) return err;
    return systemctl({"daemon-reload"});
  }

  core::Result<RecoveryPolicy> QueryRecovery(const std::string& name) override {
    std::lock_guard lock(mu_);
    auto unit = readUnit(name);
    if (!unit.ok()) return unit.error();
    return unit->recovery;
  }

  core::Error ChangeRecovery(const std::string& name, const RecoveryPolicy& policy) override {
    std::lock_guard lock(mu_);
    auto unit = readUnit(name);
    if (!unit.ok()) return unit.error();
    unit->recovery = policy;
    if (auto err = writeUnit(*unit)) return err;
    return systemctl({"daemon-reload"});
  }

  core::Error SetEnvironment(const std::string& name, const std::vector<std::string>& entries) override {
    std::lock_guard lock(mu_);
    std::string text = "# Generated by ostrel-agent: the environment stored for " + name + ".\n[Service]\n";
    for (const auto& e : entries) {
      if (auto err = checkValue("environment", e)) return err;
      text += "Environment=" + quoteForSystemd(e) + "\n";
    }
    std::error_code ec;
    fs::create_directories(dropInDir(name), ec);
    if (ec) return core::Error::WithCode("create " + dropInDir(name) + ": " + ec.message(), ec.value());
    return writeFile(dropInDir(name) + "/environment.conf", text);
  }

  core::Error StartService(const std::string& name) override {
    std::lock_guard lock(mu_);
    if (!fs::exists(unitPath(name))) return doesNotExist();
    return systemctl({"start", unitName(name)});
  }

  core::Result<ServiceState> ControlStop(const std::string& name) override {
    std::lock_guard lock(mu_);
    auto state = queryState(name);
    if (!state.ok()) return state;
    if (*state == ServiceState::kStopped) {
      return core::Error::WithCode("The service has not been started.", kErrorServiceNotActive);
    }
    // The caller waits for the stopped state itself, as with the Windows manager.
    if (auto err = systemctl({"stop", "--no-block", unitName(name)})) return err;
    return queryState(name);
  }

  core::Result<ServiceState> QueryState(const std::string& name) override {
    std::lock_guard lock(mu_);
    return queryState(name);
  }

  std::optional<std::string> KillTimeoutText() override {
    auto out = run({"show", "--property=DefaultTimeoutStopUSec", "--value"});
    if (!out.ok() || out->exitCode != 0) return std::nullopt;
    std::string text = out->stdoutText;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    auto span = parseTimeSpan(text);
    if (!span) return std::nullopt;
    return std::to_string(span->count());
  }

  // The journal takes any identifier without registration.
  core::Error RegisterEventSource(const std::string&) override { return {}; }
  core::Error RemoveEventSource(const std::string&) override { return {}; }

  core::Error ReportEvent(const std::string& name, SystemEventType type, uint32_t eventID,
                          const std::string& text) override {
    // Native journal protocol: one datagram of fields; MESSAGE in the length-prefixed form so
    // that it may hold line breaks.
    const char* priority = type == SystemEventType::kError     ? "3"
                           : type == SystemEventType::kWarning ? "4"
                                                               : "6";
    std::string datagram = "SYSLOG_IDENTIFIER=" + name + "\nPRIORITY=" + priority +
                           "\nOSTREL_EVENT_ID=" + std::to_string(eventID) + "\nMESSAGE\n";
    uint64_t size = text.size();
    for (int i = 0; i < 8; ++i) datagram.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
    datagram += text;
    datagram.push_back('\n');
    linux_impl::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return core::Error::WithCode(std::string("socket: ") + std::strerror(errno), errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (journalSocket_.size() >= sizeof(addr.sun_path)) {
      return core::Error::WithCode("journal socket path too long", ENAMETOOLONG);
    }
    std::memcpy(addr.sun_path, journalSocket_.c_str(), journalSocket_.size() + 1);
    if (::sendto(fd.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                 sizeof(addr)) < 0) {
      const int e = errno;
      return core::Error::WithCode("write to the journal: " + std::string(std::strerror(e)), e);
    }
    return {};
  }

  // systemd gives each service process its invocation identifier.
  bool StartedAsService() override {
    const char* id = std::getenv("INVOCATION_ID");
    return id && *id;
  }

  core::Error RunDispatcher(const std::string&, const ServiceMain& main) override {
    // Shared with the waiter below, which may outlive this call when the service ends by itself.
    auto control = std::make_shared<Control>();
    // systemd asks a service to stop with SIGTERM (also at shutdown, which it does not tell apart).
    // The signals are blocked in every thread from start-up (BlockConsoleInterrupts), so this
    // waiter alone takes them; it is left behind when the service ends with the process.
    std::thread([control] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      sigaddset(&set, SIGINT);
      int sig = 0;
      if (sigwait(&set, &sig) == 0) control->Push(ControlRequest::kStop);
    }).detach();
    const uint32_t code = main(*control);
    control->Report(ServiceState::kStopped, false);
    if (code != 0) return core::Error::New("service-specific exit code " + std::to_string(code));
    return {};
  }

 private:
  class Control : public ServiceControl {
   public:
    void Report(ServiceState, bool) override {}
    ControlRequest Next() override {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !requests_.empty(); });
      const ControlRequest r = requests_.front();
      requests_.pop_front();
      return r;
    }
    void Push(ControlRequest r) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      cv_.notify_all();
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ControlRequest> requests_;
  };

  static std::string unitName(const std::string& name) { return name + ".service"; }
  std::string unitPath(const std::string& name) const { return unitDir_ + "/" + unitName(name); }
  std::string dropInDir(const std::string& name) const { return unitDir_ + "/" + unitName(name) + ".d"; }

  core::Result<SpawnOutput> run(std::vector<std::string> args) {
    SpawnRequest req;
    req.argv.push_back(systemctl_);
    for (auto& a : args) req.argv.push_back(std::move(a));
    for (char** e = environ; *e; ++e) req.env.emplace_back(*e);
    return spawner_->Run(core::Context::Background(), req);
  }

  core::Error systemctl(std::vector<std::string> args) {
    const std::string cmd = "systemctl " + args.front();
    auto out = run(std::move(args));
    if (out.ok() && out->exitCode == 0) return {};
    return core::Error::WithCode(execText(cmd, out), out.ok() ? out->exitCode : 1);
  }

  core::Result<ServiceState> queryState(const std::string& name) {
    if (!fs::exists(unitPath(name))) return doesNotExist();
    auto out = run({"show", "--property=ActiveState", "--value", unitName(name)});
    if (!out.ok() || out->exitCode != 0) {
      return core::Error::WithCode(execText("systemctl show", out), out.ok() ? out->exitCode : 1);
    }
    std::string state = out->stdoutText;
    while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
    if (state == "active" || state == "reloading") return ServiceState::kRunning;
    if (state == "activating") return ServiceState::kStartPending;
    if (state == "deactivating") return ServiceState::kStopPending;
    if (state == "inactive" || state == "failed") return ServiceState::kStopped;
    return core::Error::New("systemd answered the unknown state " + state);
  }

  core::Result<Unit> readUnit(const std::string& name) {
    std::ifstream in(unitPath(name));
    if (!in) return doesNotExist();
    Unit unit;
    bool inOurs = false;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.front() == '[') {
        inOurs = line == "[X-Ostrel]";
        continue;
      }
      if (!inOurs) continue;
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      ServiceDefinition& d = unit.definition;
      if (key == "DisplayName")
        d.displayName = value;
      else if (key == "Description")
        d.description = value;
      else if (key == "CommandLine")
        d.commandLine = value;
      else if (key == "StartType")
        d.startType = parseStartType(value);
      else if (key == "DelayedAutoStart")
        d.delayedAutoStart = value == "1";
      else if (key == "Interactive")
        d.interactive = value == "1";
      else if (key == "UserName")
        d.userName = value;
      else if (key == "Dependency")
        d.dependencies.push_back(value);
      else if (key == "RecoveryActions")
        unit.recovery.actions = parseActions(value);
      else if (key == "FailureResetPeriodSec")
        unit.recovery.resetPeriod = std::chrono::seconds(std::atoll(value.c_str()));
    }
    unit.definition.name = name;
    return unit;
  }

  core::Error writeUnit(const Unit& unit) {
    auto text = renderUnit(unit);
    if (!text.ok()) return text.error();
    std::error_code ec;
    fs::create_directories(unitDir_, ec);
    if (ec) return core::Error::WithCode("create " + unitDir_ + ": " + ec.message(), ec.value());
    return writeFile(unitPath(unit.definition.name), *text);
  }

  static core::Error writeFile(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << text;
      out.flush();
      if (!out) return core::Error::WithCode("write " + temp + " failed", EIO);
    }
    fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) return core::Error::WithCode("rename " + temp + ": " + ec.message(), ec.value());
    return {};
  }

  std::mutex mu_;  // one change of a unit at a time
  const std::string unitDir_;
  const std::string systemctl_;
  const std::string journalSocket_;
  const std::unique_ptr<ProcessSpawner> spawner_;
};

}  // namespace

core::Result<std::shared_ptr<ServiceManager>> NewServiceManager() {
  const std::string root = rootPrefix();
  std::error_code ec;
  if (!fs::is_directory(root + "/run/systemd/system", ec)) return core::Error::New(kNoServiceSystemMessage);
  return std::shared_ptr<ServiceManager>(std::make_shared<SystemdServiceManager>(root));
}

}  // namespace ostrel::platform
