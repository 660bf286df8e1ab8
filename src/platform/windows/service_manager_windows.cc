// The service manager on Windows: the service control manager for definitions, recovery actions,
// start, stop, status and the control loop; the registry for a service's stored environment, the
// kill timeout and the event-log source; the event log for the system logger.
//
// A definition read back holds what the manager keeps: the password never comes back, and the
// local system account reads as the empty user name it was created with.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service_manager.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_api.h"
// After windows_api.h: it needs its definitions.
#include <tlhelp32.h>

namespace ostrel::platform {
namespace {

using windows_impl::Narrow;
using windows_impl::NarrowZ;
using windows_impl::OwnedHandle;
using windows_impl::Widen;

const wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\Services\\";
const wchar_t kEventSourcesKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
const wchar_t kControlKey[] = L"SYSTEM\\CurrentControlSet\\Control";

// The program whose message table passes each entry's text through unchanged (for event IDs 1 to
// 1000), so the agent's entries read in the event viewer without a message table of its own.
const wchar_t kEventMessageFile[] = L"%SystemRoot%\\System32\\EventCreate.exe";

// A single event-log text may hold at most this many characters; ReportEventW refuses longer ones.
constexpr size_t kMaxEventTextChars = 31839;

// How long the manager waits for the next report while the service is starting or stopping. The
// agent's stop drains its pipeline, which the system's kill timeout bounds anyway.
constexpr DWORD kPendingWaitHintMs = 30000;

// The one place where system error codes of this facility become errors. The codes of the contract
// keep the system's own texts alone, as callers compare them; every other one names the call.
core::Error scmError(const char* call, DWORD code) {
  switch (code) {
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return core::Error::WithCode("The specified service does not exist as an installed service.",
                                   kErrorServiceDoesNotExist);
    case ERROR_SERVICE_NOT_ACTIVE:
      return core::Error::WithCode("The service has not been started.", kErrorServiceNotActive);
    case ERROR_SERVICE_EXISTS:
      return core::Error::WithCode("The specified service already exists.", kErrorServiceExists);
    default:
      return core::Error::WithCode(std::string(call) + ": " + windows_impl::SystemMessage(code), code);
  }
}
core::Error lastError(const char* call) { return scmError(call, ::GetLastError()); }

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ScHandle(ScHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ScHandle& operator=(ScHandle&&) = delete;
  ~ScHandle() {
    if (h_) ::CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() {
    if (h_) ::RegCloseKey(h_);
  }
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

core::Result<ScHandle> openManager(DWORD access) {
  SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, access);
  if (!h) return lastError("OpenSCManagerW");
  return ScHandle(h);
}

core::Result<ScHandle> openService(const std::string& name, DWORD access) {
  auto scm = openManager(SC_MANAGER_CONNECT);
  if (!scm.ok()) return scm.error();
  SC_HANDLE h = ::OpenServiceW(scm->get(), Widen(name).c_str(), access);
  if (!h) return lastError("OpenServiceW");
  return ScHandle(h);
}

// The two-call pattern of QueryServiceConfig2W: the size first, then the block.
core::Result<std::vector<uint8_t>> queryConfig2(SC_HANDLE service, DWORD level) {
  DWORD needed = 0;
  if (!::QueryServiceConfig2W(service, level, nullptr, 0, &needed)) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_INSUFFICIENT_BUFFER) return scmError("QueryServiceConfig2W", err);
  }
  std::vector<uint8_t> block(std::max<DWORD>(needed, 1));
  if (!::QueryServiceConfig2W(service, level, block.data(), static_cast<DWORD>(block.size()), &needed)) {
    return lastError("QueryServiceConfig2W");
  }
  return block;
}

DWORD startTypeCode(StartType t) {
  switch (t) {
    case StartType::kManual:
      return SERVICE_DEMAND_START;
    case StartType::kDisabled:
      return SERVICE_DISABLED;
    case StartType::kAutomatic:
      break;
  }
  return SERVICE_AUTO_START;
}

StartType startTypeOf(DWORD code) {
  if (code == SERVICE_DEMAND_START) return StartType::kManual;
  if (code == SERVICE_DISABLED) return StartType::kDisabled;
  return StartType::kAutomatic;
}

bool sameTextIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

// A restart or reboot action set by a process without the shutdown privilege enabled is refused
// for the reboot; the installer runs elevated and holds the privilege, it is just not enabled.
void enableShutdownPrivilege() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) return;
  OwnedHandle token(raw);
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!::LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &tp.Privileges[0].Luid)) return;
  ::AdjustTokenPrivileges(token.get(), FALSE, &tp, 0, nullptr, nullptr);
}

// A value the registry or a list of zero-terminated texts would cut or split.
core::Error checkText(const char* field, const std::string& value) {
  if (value.find('\0') != std::string::npos) {
    return core::Error::WithCode(std::string("the service's ") + field + " holds a NUL character",
                                 ERROR_INVALID_PARAMETER);
  }
  return {};
}

// The control loop's side of one running service: reports go to the manager, requests come from
// the handler the manager calls on the dispatcher's thread.
class Control : public ServiceControl {
 public:
  void Attach(SERVICE_STATUS_HANDLE handle) { handle_ = handle; }

  void Report(ServiceState state, bool acceptsStop) override { report(state, acceptsStop, 0); }

  void ReportStopped(uint32_t exitCode) { report(ServiceState::kStopped, false, exitCode); }

  ControlRequest Next() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !requests_.empty(); });
    const ControlRequest r = requests_.front();
    requests_.pop_front();
    return r;
  }

  // The manager's handler: must return at once, so it only queues the request.
  static DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID context) {
    auto* self = static_cast<Control*>(context);
    switch (control) {
      case SERVICE_CONTROL_STOP:
        self->push(ControlRequest::kStop);
        return NO_ERROR;
      case SERVICE_CONTROL_SHUTDOWN:
        self->push(ControlRequest::kShutdown);
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        self->push(ControlRequest::kInterrogate);
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

 private:
  void push(ControlRequest r) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    cv_.notify_all();
  }

  void report(ServiceState state, bool acceptsStop, uint32_t exitCode) {
    std::lock_guard lock(mu_);
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = static_cast<DWORD>(state);
    s.dwControlsAccepted = acceptsStop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    const bool pending = state == ServiceState::kStartPending || state == ServiceState::kStopPending ||
                         state == ServiceState::kContinuePending || state == ServiceState::kPausePending;
    // The manager takes a pending service as hung unless each report moves the check point on.
    s.dwCheckPoint = pending ? ++checkPoint_ : 0;
    s.dwWaitHint = pending ? kPendingWaitHintMs : 0;
    if (exitCode != 0) {
      s.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      s.dwServiceSpecificExitCode = exitCode;
    }
    if (handle_) ::SetServiceStatus(handle_, &s);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ControlRequest> requests_;  // guarded by mu_
  DWORD checkPoint_ = 0;                 // guarded by mu_
  SERVICE_STATUS_HANDLE handle_ = nullptr;
};

// What the dispatcher's ServiceMain needs: the manager passes it nothing of ours, so the one
// dispatch of this process is reached through this pointer while RunDispatcher runs.
struct Dispatch {
  std::wstring name;
  const ServiceMain* main = nullptr;
  core::Error error;
  std::exception_ptr fault;
  uint32_t exitCode = 0;
};
std::mutex gDispatchMu;  // one RunDispatcher at a time
Dispatch* gDispatch = nullptr;

void WINAPI dispatchedMain(DWORD, LPWSTR*) {
  Dispatch& d = *gDispatch;
  Control control;
  SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(d.name.c_str(), &Control::Handler, &control);
  if (!handle) {
    d.error = lastError("RegisterServiceCtrlHandlerExW");
    return;
  }
  control.Attach(handle);
  // This thread is the dispatcher's: a fault of the service body is carried back to the caller of
  // RunDispatcher instead of ending the process here.
  try {
    d.exitCode = (*d.main)(control);
  } catch (...) {
    d.fault = std::current_exception();
    d.exitCode = 1;
  }
  control.ReportStopped(d.exitCode);
}

class WindowsServiceManager : public ServiceManager {
 public:
  ~WindowsServiceManager() override {
    for (auto& [name, source] : sources_) ::DeregisterEventSource(source);
  }

  std::string SystemName() const override { return "windows-service"; }

  core::Error CreateService(const ServiceDefinition& d) override {
    for (const auto& [field, value] :
         std::initializer_list<std::pair<const char*, const std::string*>>{{"name", &d.name},
                                                                           {"display name", &d.displayName},
                                                                           {"description", &d.description},
                                                                           {"command line", &d.commandLine},
                                                                           {"user name", &d.userName},
                                                                           {"password", &d.password}}) {
      if (auto err = checkText(field, *value)) return err;
    }
    for (const auto& dep : d.dependencies) {
      if (auto err = checkText("dependency", dep)) return err;
    }
    auto scm = openManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (!scm.ok()) return scm.error();
    const std::wstring name = Widen(d.name), display = Widen(d.displayName), command = Widen(d.commandLine);
    const std::wstring user = Widen(d.userName), password = Widen(d.password);
    const std::wstring dependencies = windows_impl::MultiText(d.dependencies);
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    if (d.interactive) type |= SERVICE_INTERACTIVE_PROCESS;
    SC_HANDLE raw = ::CreateServiceW(
        scm->get(), name.c_str(), display.empty() ? nullptr : display.c_str(), SERVICE_ALL_ACCESS, type,
        startTypeCode(d.startType), SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
        d.dependencies.empty() ? nullptr : dependencies.c_str(), user.empty() ? nullptr : user.c_str(),
        user.empty() || password.empty() ? nullptr : password.c_str());
    if (!raw) return lastError("CreateServiceW");
    ScHandle service(raw);
    core::Error err;
    if (!d.description.empty()) {
      std::wstring text = Widen(d.description);
      SERVICE_DESCRIPTIONW desc{text.data()};
      if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
        err = lastError("ChangeServiceConfig2W");
      }
    }
    if (!err && d.delayedAutoStart && d.startType == StartType::kAutomatic) {
      SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
      if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
        err = lastError("ChangeServiceConfig2W");
      }
    }
    // Nothing half-made: a service whose definition could not be completed goes again.
    if (err) ::DeleteService(service.get());
    return err;
  }

  core::Error DeleteService(const std::string& name) override {
    auto service = openService(name, DELETE);
    if (!service.ok()) return service.error();
    if (!::DeleteService(service->get())) return lastError("DeleteService");
    return {};
  }

  core::Result<ServiceDefinition> QueryConfig(const std::string& name) override {
    auto service = openService(name, SERVICE_QUERY_CONFIG);
    if (!service.ok()) return service.error();
    DWORD needed = 0;
    if (!::QueryServiceConfigW(service->get(), nullptr, 0, &needed)) {
      const DWORD e = ::GetLastError();
      if (e != ERROR_INSUFFICIENT_BUFFER) return scmError("QueryServiceConfigW", e);
    }
    std::vector<uint8_t> block(std::max<DWORD>(needed, sizeof(QUERY_SERVICE_CONFIGW)));
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(block.data());
    if (!::QueryServiceConfigW(service->get(), config, static_cast<DWORD>(block.size()), &needed)) {
      return lastError("QueryServiceConfigW");
    }
    ServiceDefinition d;
    d.name = name;
    d.displayName = NarrowZ(config->lpDisplayName);
    d.commandLine = NarrowZ(config->lpBinaryPathName);
    d.startType = startTypeOf(config->dwStartType);
    d.interactive = (config->dwServiceType & SERVICE_INTERACTIVE_PROCESS) != 0;
    d.dependencies = windows_impl::SplitMultiText(config->lpDependencies);
    const std::wstring account = config->lpServiceStartName ? config->lpServiceStartName : L"";
    if (!sameTextIgnoringCase(account, L"LocalSystem")) d.userName = Narrow(account);

    auto desc = queryConfig2(service->get(), SERVICE_CONFIG_DESCRIPTION);
    if (!desc.ok()) return desc.error();
    d.description = NarrowZ(reinterpret_cast<SERVICE_DESCRIPTIONW*>(desc->data())->lpDescription);
    if (d.startType == StartType::kAutomatic) {
      auto delayed = queryConfig2(service->get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO);
      if (delayed.ok()) {
        d.delayedAutoStart =
            reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(delayed->data())->fDelayedAutostart != FALSE;
      } else if (delayed.error().Code() != ERROR_INVALID_LEVEL) {
        // ERROR_INVALID_LEVEL: a manager that keeps no delayed start, so there is none.
        return delayed.error();
      }
    }
    return d;
  }

  core::Error ChangeCommandLine(const std::string& name, const std::string& commandLine) override {
    if (auto err = checkText("command line", commandLine)) return err;
    auto service = openService(name, SERVICE_CHANGE_CONFIG);
    if (!service.ok()) return service.error();
    const std::wstring command = Widen(commandLine);
    if (!::ChangeServiceConfigW(service->get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
      return lastError("ChangeServiceConfigW");
    }
    return {};
  }

  core::Result<RecoveryPolicy> QueryRecovery(const std::string& name) override {
    auto service = openService(name, SERVICE_QUERY_CONFIG);
    if (!service.ok()) return service.error();
    auto block = queryConfig2(service->get(), SERVICE_CONFIG_FAILURE_ACTIONS);
    if (!block.ok()) return block.error();
    const auto* fa = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(block->data());
    RecoveryPolicy policy;
    policy.resetPeriod = std::chrono::seconds(fa->dwResetPeriod);
    for (DWORD i = 0; fa->lpsaActions && i < fa->cActions; ++i) {
      policy.actions.push_back({static_cast<RecoveryType>(fa->lpsaActions[i].Type),
                                std::chrono::milliseconds(fa->lpsaActions[i].Delay)});
    }
    return policy;
  }

  core::Error ChangeRecovery(const std::string& name, const RecoveryPolicy& policy) override {
    // A restart action is accepted only on a handle that may start the service.
    auto service = openService(name, SERVICE_CHANGE_CONFIG | SERVICE_START);
    if (!service.ok()) return service.error();
    std::vector<SC_ACTION> actions;
    bool reboot = false;
    for (const auto& a : policy.actions) {
      const auto delay = std::clamp<int64_t>(a.delay.count(), 0, MAXDWORD);
      actions.push_back({static_cast<SC_ACTION_TYPE>(a.type), static_cast<DWORD>(delay)});
      reboot = reboot || a.type == RecoveryType::kReboot;
    }
    if (reboot) enableShutdownPrivilege();
    SC_ACTION none{};
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = static_cast<DWORD>(std::clamp<int64_t>(policy.resetPeriod.count(), 0, MAXDWORD));
    fa.cActions = static_cast<DWORD>(actions.size());
    // With no actions the array pointer must still be set: a null one would leave the old actions.
    fa.lpsaActions = actions.empty() ? &none : actions.data();
    if (!::ChangeServiceConfig2W(service->get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
      return lastError("ChangeServiceConfig2W");
    }
    return {};
  }

  core::Error SetEnvironment(const std::string& name, const std::vector<std::string>& entries) override {
    if (auto err = checkServiceKeyName(name)) return err;
    for (const auto& e : entries) {
      if (auto err = checkText("environment", e)) return err;
      // An empty entry would end the stored list early.
      if (e.empty())
        return core::Error::WithCode("the service's environment holds an empty entry",
                                     ERROR_INVALID_PARAMETER);
    }
    const std::wstring path = kServicesKey + Widen(name);
    RegKey key;
    LSTATUS st = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                   key.out(), nullptr);
    if (st != ERROR_SUCCESS) return scmError("RegCreateKeyExW", static_cast<DWORD>(st));
    if (entries.empty()) {
      st = ::RegDeleteValueW(key.get(), L"Environment");
      if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) {
        return scmError("RegDeleteValueW", static_cast<DWORD>(st));
      }
      return {};
    }
    const std::wstring list = windows_impl::MultiText(entries);
    st = ::RegSetValueExW(key.get(), L"Environment", 0, REG_MULTI_SZ,
                          reinterpret_cast<const BYTE*>(list.data()),
                          static_cast<DWORD>(list.size() * sizeof(wchar_t)));
    if (st != ERROR_SUCCESS) return scmError("RegSetValueExW", static_cast<DWORD>(st));
    return {};
  }

  core::Error StartService(const std::string& name) override {
    auto service = openService(name, SERVICE_START);
    if (!service.ok()) return service.error();
    if (!::StartServiceW(service->get(), 0, nullptr)) return lastError("StartServiceW");
    return {};
  }

  core::Result<ServiceState> ControlStop(const std::string& name) override {
    auto service = openService(name, SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!service.ok()) return service.error();
    SERVICE_STATUS status{};
    if (!::ControlService(service->get(), SERVICE_CONTROL_STOP, &status)) return lastError("ControlService");
    return static_cast<ServiceState>(status.dwCurrentState);
  }

  core::Result<ServiceState> QueryState(const std::string& name) override {
    auto service = openService(name, SERVICE_QUERY_STATUS);
    if (!service.ok()) return service.error();
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service->get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof status, &needed)) {
      return lastError("QueryServiceStatusEx");
    }
    return static_cast<ServiceState>(status.dwCurrentState);
  }

  std::optional<std::string> KillTimeoutText() override {
    wchar_t text[64] = {};
    DWORD size = sizeof text;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, kControlKey, L"WaitToKillServiceTimeout", RRF_RT_REG_SZ, nullptr,
                       text, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    return NarrowZ(text);
  }

  core::Error RegisterEventSource(const std::string& name) override {
    if (auto err = checkServiceKeyName(name)) return err;
    const std::wstring path = kEventSourcesKey + Widen(name);
    RegKey key;
    DWORD disposition = 0;
    LSTATUS st = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                   key.out(), &disposition);
    if (st != ERROR_SUCCESS) return scmError("RegCreateKeyExW", static_cast<DWORD>(st));
    if (disposition == REG_OPENED_EXISTING_KEY) {
      return core::Error::WithCode("the event source " + name + " already exists", ERROR_ALREADY_EXISTS);
    }
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    st = ::RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                          reinterpret_cast<const BYTE*>(kEventMessageFile), sizeof kEventMessageFile);
    if (st == ERROR_SUCCESS) {
      st = ::RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                            sizeof types);
    }
    if (st != ERROR_SUCCESS) {
      // A source key without its values would read as registered on the next attempt.
      ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
      return scmError("RegSetValueExW", static_cast<DWORD>(st));
    }
    return {};
  }

  core::Error RemoveEventSource(const std::string& name) override {
    if (auto err = checkServiceKeyName(name)) return err;
    {
      std::lock_guard lock(mu_);
      if (auto it = sources_.find(name); it != sources_.end()) {
        ::DeregisterEventSource(it->second);
        sources_.erase(it);
      }
    }
    const std::wstring path = kEventSourcesKey + Widen(name);
    const LSTATUS st = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
    if (st != ERROR_SUCCESS) return scmError("RegDeleteKeyW", static_cast<DWORD>(st));
    return {};
  }

  core::Error ReportEvent(const std::string& name, SystemEventType type, uint32_t eventID,
                          const std::string& text) override {
    std::wstring wide = Widen(text);
    if (wide.size() > kMaxEventTextChars) wide.resize(kMaxEventTextChars);
    const WORD kind = type == SystemEventType::kError     ? EVENTLOG_ERROR_TYPE
                      : type == SystemEventType::kWarning ? EVENTLOG_WARNING_TYPE
                                                          : EVENTLOG_INFORMATION_TYPE;
    std::lock_guard lock(mu_);
    auto it = sources_.find(name);
    if (it == sources_.end()) {
      HANDLE source = ::RegisterEventSourceW(nullptr, Widen(name).c_str());
      if (!source) return lastError("RegisterEventSourceW");
      it = sources_.emplace(name, source).first;
    }
    const wchar_t* strings[] = {wide.c_str()};
    if (!::ReportEventW(it->second, kind, 0, eventID, nullptr, 1, 0, strings, nullptr)) {
      return lastError("ReportEventW");
    }
    return {};
  }

  bool StartedAsService() override {
    std::call_once(asServiceOnce_, [this] { asService_ = parentIsServiceManager(); });
    return asService_;
  }

  core::Error RunDispatcher(const std::string& name, const ServiceMain& main) override {
    std::lock_guard dispatchLock(gDispatchMu);
    Dispatch d;
    d.name = Widen(name);
    d.main = &main;
    gDispatch = &d;
    SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), &dispatchedMain}, {nullptr, nullptr}};
    const BOOL ran = ::StartServiceCtrlDispatcherW(table);
    const DWORD err = ran ? 0 : ::GetLastError();
    gDispatch = nullptr;
    if (d.fault) std::rethrow_exception(d.fault);
    if (!ran) return scmError("StartServiceCtrlDispatcherW", err);
    if (d.error) return d.error;
    if (d.exitCode != 0) return core::Error::New("service-specific exit code " + std::to_string(d.exitCode));
    return {};
  }

 private:
  // A name that becomes one registry key below the services or event-source key.
  static core::Error checkServiceKeyName(const std::string& name) {
    if (name.empty() || name.find_first_of(std::string("\\\0", 2)) != std::string::npos) {
      return core::Error::WithCode("invalid service name " + core::Quote(name), ERROR_INVALID_NAME);
    }
    return {};
  }

  // The manager starts every service process itself, so a service's parent is the manager's own
  // program; its creation before this process rules out a reused parent ID.
  static bool parentIsServiceManager() {
    OwnedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return false;
    const DWORD self = ::GetCurrentProcessId();
    DWORD parent = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
      if (entry.th32ProcessID == self) {
        parent = entry.th32ParentProcessID;
        break;
      }
    }
    if (parent == 0) return false;
    OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent));
    if (!process) return false;
    wchar_t image[MAX_PATH * 2] = {};
    DWORD size = static_cast<DWORD>(std::size(image));
    if (!::QueryFullProcessImageNameW(process.get(), 0, image, &size)) return false;
    wchar_t system[MAX_PATH] = {};
    const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    if (!sameTextIgnoringCase(std::wstring_view(image, size), std::wstring(system) + L"\\services.exe")) {
      return false;
    }
    FILETIME parentCreated, selfCreated, unused1, unused2, unused3, unused4;
    if (!::GetProcessTimes(process.get(), &parentCreated, &unused1, &unused2, &unused3) ||
        !::GetProcessTimes(::GetCurrentProcess(), &selfCreated, &unused3, &unused4, &unused1)) {
      return false;
    }
    return windows_impl::FileTimeTicks(parentCreated) <= windows_impl::FileTimeTicks(selfCreated);
  }

  std::mutex mu_;
  std::map<std::string, HANDLE> sources_;  // event-log handles by source name; guarded by mu_
  std::once_flag asServiceOnce_;
  bool asService_ = false;
};

}  // namespace

core::Result<std::shared_ptr<ServiceManager>> NewServiceManager() {
  return std::shared_ptr<ServiceManager>(std::make_shared<WindowsServiceManager>());
}

}  // namespace ostrel::platform
