#include "etw/session.h"

#include <chrono>
#include <exception>
#include <random>
#include <unordered_map>
#include <utility>

#include "core/errorf.h"
#include "etw/blocks.h"
#include "etw/errors.h"
#include "etw/utf16.h"
#include "platform/etw/layout.h"
#include "platform/etw/status.h"

namespace ostrel::etw {

namespace pe = platform::etw;

namespace {

constexpr uint32_t kControlQuery = 0;
constexpr uint32_t kControlStop = 1;
constexpr uint32_t kControlUpdate = 2;
constexpr uint32_t kProviderDisable = 0;
constexpr uint32_t kProviderEnable = 1;
constexpr uint32_t kProviderCaptureState = 2;
constexpr uint32_t kTraceSystemTraceEnableFlagsInfo = 4;
constexpr uint32_t kProcessTraceMode = 0x10000100;  // event records, real time

// Process-wide map from callback key to the session whose Process runs with it. The record handler
// only sees the key (the record's user context), never a pointer it could outlive.
class CallbackRegistry {
 public:
  uint64_t Add(Session* s) {
    const uint64_t key = next_.fetch_add(1) + 1;
    std::unique_lock lock(mu_);
    sessions_[key] = s;
    return key;
  }
  void Remove(uint64_t key) {
    std::unique_lock lock(mu_);
    sessions_.erase(key);
  }
  Session* Find(uint64_t key) const {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(key);
    return it == sessions_.end() ? nullptr : it->second;
  }

 private:
  std::atomic<uint64_t> next_{0};
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, Session*> sessions_;  // guarded by mu_
};

CallbackRegistry& registry() {
  static CallbackRegistry r;
  return r;
}

int getWindowsVersion(pe::EtwApi& api) {
  uint8_t info[pe::kVersionInfoSize] = {};
  pe::Store<uint32_t>(info, 0, pe::kVersionInfoSize);
  if (api.RtlGetVersion(info) != pe::kSuccess) return 0;
  return WindowsVersionCode(pe::Load<uint32_t>(info, pe::kVersionMajor),
                            pe::Load<uint32_t>(info, pe::kVersionMinor));
}

SessionOptions buildOptions(pe::EtwApi& api, const std::vector<SessionOption>& options) {
  SessionOptions o;
  o.Name = std::string(kDefaultSessionPrefix) + randomName(api);
  for (const auto& opt : options) opt(o);
  return o;
}

}  // namespace

std::string randomName(pe::EtwApi& api) {
  Guid g{};
  if (api.CoCreateGuid(&g) == 0) return GuidString(g);
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937_64 rng(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  std::string s;
  for (int i = 0; i < 32; ++i) s.push_back(kLetters[pick(rng)]);
  return s;
}

Session::Session(pe::EtwApi& api, SessionOptions config)
    : api_(api), config_(std::move(config)), sessionIgnoreMapInfo_(config_.IgnoreMapInfo) {}

Session::~Session() {
  bool open;
  {
    std::lock_guard lock(consumerMu_);
    open = !closed_ && (hSession_ != pe::kInvalidHandle || hOpenTrace_ != pe::kInvalidHandle);
  }
  // A session left running would outlive the process; Close reports nothing here.
  if (open) (void)Close();
}

std::string Session::EtwSessionName() const { return ToUtf8(etwSessionName_.c_str()); }

std::vector<Guid> Session::Guids() const {
  std::shared_lock lock(providersMu_);
  return guids_;
}

core::Error Session::setETWSessionName() {
  auto name = ToUtf16(config_.Name);
  if (!name.ok()) return core::Errorf("incorrect session name; {}", name.error());
  etwSessionName_ = std::move(*name);
  winVersion_ = getWindowsVersion(api_);
  for (LogFileMode m : config_.LogFileModes) {
    // Before Windows 8 a system logger can only be the one kernel logger.
    if (m == kSystemLoggerMode && winVersion_ < 3) etwSessionName_ = u"NT Kernel Logger";
  }
  return {};
}

core::Error Session::createETWSession() {
  if (core::Error err = setETWSessionName()) return err;
  std::vector<uint8_t> block = generateTraceProperties(config_, etwSessionName_.size() + 1, winVersion_);
  pe::TraceHandle handle = pe::kInvalidHandle;
  const pe::Status st = api_.StartTrace(&handle, etwSessionName_.c_str(), block.data());
  if (st == pe::kErrorAlreadyExists) return NewExistsError(config_.Name);
  if (st != pe::kSuccess) return core::Errorf("StartTraceW failed; {}", pe::StatusError(st));
  hSession_ = handle;
  propertiesBuf_ = std::move(block);
  if (core::Error err = setEnableFlags(config_.Flags)) {
    (void)Close();
    return core::Errorf("failed to set flags; {}", err);
  }
  return {};
}

core::Error Session::setEnableFlags(const std::vector<EnableFlag>& flags) {
  uint32_t mask = 0;
  bool zero = false;
  for (EnableFlag f : flags) {
    if (IsExtendedFlag(f)) mask |= f;
    if (f == 0) zero = true;
  }
  if (mask == 0 && !zero) return {};
  uint8_t groupMask[32] = {};
  uint32_t returned = 0;
  auto q = api_.TraceQueryInformation(hSession_, kTraceSystemTraceEnableFlagsInfo, groupMask,
                                      sizeof groupMask, &returned);
  if (!q) return core::Error::New("TraceQueryInformation is only supported on Windows 8+");
  if (*q != pe::kSuccess) return core::Errorf("TraceQueryInformation failed; {}", pe::StatusError(*q));
  auto set = [&](const uint8_t* mask32) -> core::Error {
    auto s = api_.TraceSetInformation(hSession_, kTraceSystemTraceEnableFlagsInfo, mask32, 32);
    if (!s) return core::Error::New("TraceSetInformation is only supported on Windows 8+");
    if (*s != pe::kSuccess) return core::Errorf("TraceSetInformation failed; {}", pe::StatusError(*s));
    return {};
  };
  if (zero) {
    const uint8_t zeros[32] = {};
    if (core::Error err = set(zeros)) return err;
  }
  pe::Store<uint32_t>(groupMask, 16, mask);
  return set(groupMask);
}

core::Error Session::AddProvider(const Guid& provider, const std::vector<ProviderOption>& options) {
  ProviderOptions o;
  for (const auto& opt : options) opt(o);
  if (core::Error err = subscribeToProvider(provider, o)) {
    return core::Errorf("failed to subscribe to provider; {}", err);
  }
  std::unique_lock lock(providersMu_);
  guids_.push_back(provider);
  providerIgnoreMapInfo_[provider] = o.IgnoreMapInfo;
  return {};
}

core::Error Session::subscribeToProvider(const Guid& provider, const ProviderOptions& o) {
  uint32_t enableProperty = 0;
  for (EnableProperty p : o.EnableProperties) enableProperty |= p;

  // One filter per type: later filters of a type merge into the first.
  std::vector<std::shared_ptr<const EventFilter>> groups;
  for (const auto& f : o.Filters) {
    bool merged = false;
    for (auto& g : groups) {
      if (g->Type() != f->Type()) continue;
      auto m = g->Merge(*f);
      if (!m.ok()) return core::Errorf("could not add filter: {}", m.error());
      g = std::move(*m);
      merged = true;
      break;
    }
    if (!merged) groups.push_back(f);
  }
  std::vector<EventFilterDescriptor> descriptors;
  struct Closer {
    std::vector<EventFilterDescriptor>& d;
    ~Closer() {
      for (auto& x : d) {
        if (x.Close) x.Close();
      }
    }
  } closer{descriptors};
  std::vector<FilterDescriptor> raw;
  for (const auto& g : groups) {
    auto d = g->Descriptor();
    if (!d.ok()) return d.error();
    raw.push_back(d->Descriptor);
    descriptors.push_back(std::move(*d));
  }
  const EnableParameters params = BuildEnableParameters(enableProperty, raw);

  pe::Status st = api_.EnableTraceEx2(hSession_, provider, kProviderEnable, o.Level, o.MatchAnyKeyword,
                                      o.MatchAllKeyword, 0, params.data());
  if (st != pe::kSuccess) {
    return core::Errorf("EVENT_CONTROL_CODE_ENABLE_PROVIDER failed for GUID {}; {}", GuidString(provider),
                        pe::StatusError(st));
  }
  if (o.TriggerRundown) {
    st = api_.EnableTraceEx2(hSession_, provider, kProviderCaptureState, o.Level, o.MatchAnyKeyword,
                             o.MatchAllKeyword, 0, params.data());
    if (st != pe::kSuccess) {
      return core::Errorf("EVENT_CONTROL_CODE_CAPTURE_STATE failed for GUID {}; {}", GuidString(provider),
                          pe::StatusError(st));
    }
  }
  return {};
}

bool Session::providerIgnoresMapInfo(const Guid& provider) const {
  std::shared_lock lock(providersMu_);
  auto it = providerIgnoreMapInfo_.find(provider);
  if (it != providerIgnoreMapInfo_.end() && it->second) return true;
  return sessionIgnoreMapInfo_.load(std::memory_order_relaxed);
}

void handleEvent(const uint8_t* record) {
  Session* s = registry().Find(pe::Load<uint64_t>(record, pe::kRecordUserContext));
  // After a failed callback the loop is ending; the remaining records are not delivered.
  if (s == nullptr || s->failure_) return;
  const bool ignore = s->providerIgnoresMapInfo(pe::LoadGuid(record, pe::kHeaderProviderId));
  Event event(ConvertHeader(record), record, s->api_, ignore);
  // Nothing may unwind through the platform's delivery loop: a failure (a panic-level log included)
  // ends the loop and is raised again by Process on its own thread, where the task's fault
  // handler sees it.
  try {
    s->callback_(event);
  } catch (...) {
    s->failure_ = std::current_exception();
    (void)s->closeConsumer();
  }
  s->processedEvents_.fetch_add(1, std::memory_order_relaxed);
  event.Detach();
}

core::Error Session::Process(EventCallback callback) {
  callback_ = std::move(callback);
  const uint64_t key = registry().Add(this);
  struct Unregister {
    uint64_t key;
    ~Unregister() { registry().Remove(key); }
  } unregister{key};

  pe::TraceHandle handle;
  {
    std::lock_guard lock(consumerMu_);
    // Closed before it ever ran: there is nothing to process.
    if (closed_) return {};
    pe::LogFile logFile;
    logFile.loggerName = etwSessionName_.c_str();
    logFile.processTraceMode = kProcessTraceMode;
    logFile.eventRecordCallback = &handleEvent;
    logFile.context = key;
    pe::Status lastError = pe::kSuccess;
    handle = api_.OpenTrace(logFile, &lastError);
    if (handle == pe::kInvalidHandle) {
      return core::Errorf(
          "error processing events; {}",
          core::Errorf("OpenTraceW failed; {}",
                       pe::StatusError(lastError != pe::kSuccess ? lastError : pe::kErrorInvalidHandle)));
    }
    hOpenTrace_ = handle;
  }
  const pe::Status st = api_.ProcessTrace(handle);
  (void)closeConsumer();
  if (failure_) {
    std::exception_ptr failure = std::exchange(failure_, nullptr);
    std::rethrow_exception(failure);
  }
  if (st != pe::kSuccess && st != pe::kErrorCancelled) {
    return core::Errorf("error processing events; {}",
                        core::Errorf("ProcessTrace failed; {}", pe::StatusError(st)));
  }
  return {};
}

// Closes the consumer handle once, whoever comes first (Close or the ending Process).
core::Error Session::closeConsumer() {
  pe::TraceHandle h;
  {
    std::lock_guard lock(consumerMu_);
    h = hOpenTrace_;
    hOpenTrace_ = pe::kInvalidHandle;
  }
  if (h == pe::kInvalidHandle) return {};
  const pe::Status st = api_.CloseTrace(h);
  if (st != pe::kSuccess && st != pe::kErrorCtxClosePending) return pe::StatusError(st);
  return {};
}

core::Error Session::unsubscribeFromProviders() {
  if (hSession_ == pe::kInvalidHandle) return {};
  core::Error last;
  for (const Guid& g : Guids()) {
    const pe::Status st = api_.EnableTraceEx2(hSession_, g, kProviderDisable, 0, 0, 0, 0, nullptr);
    if (st == pe::kSuccess || st == pe::kErrorNotFound) continue;
    last = core::Errorf("EVENT_CONTROL_CODE_DISABLE_PROVIDER failed for GUID {}; {}", GuidString(g),
                        pe::StatusError(st));
  }
  return last;
}

core::Error Session::stopSession() {
  if (hSession_ == pe::kInvalidHandle) return {};
  const pe::Status st = api_.ControlTrace(hSession_, nullptr, propertiesBuf_.data(), kControlStop);
  if (st != pe::kSuccess && st != pe::kErrorMoreData) {
    return core::Errorf("failed to stop session; {}", pe::StatusError(st));
  }
  hSession_ = pe::kInvalidHandle;
  return {};
}

core::Error Session::Close() {
  {
    std::lock_guard lock(consumerMu_);
    closed_ = true;
  }
  if (core::Error err = unsubscribeFromProviders()) {
    (void)closeConsumer();
    (void)stopSession();
    return core::Errorf("failed to disable provider; {}", err);
  }
  if (core::Error err = closeConsumer()) {
    (void)stopSession();
    return core::Errorf("failed to close the trace; {}", err);
  }
  return stopSession();
}

core::Result<SessionStatistics> Session::Stat() {
  std::vector<uint8_t> block = QueryPropertiesBlock();
  const pe::Status st = api_.ControlTrace(hSession_, nullptr, block.data(), kControlQuery);
  if (st != pe::kSuccess) return core::Errorf("could not query session details: {}", pe::StatusError(st));
  SessionStatistics s;
  s.LostEvents = pe::Load<uint32_t>(block.data(), pe::kEventsLost);
  s.ProcessedEvents = processedEvents_.load(std::memory_order_relaxed);
  return s;
}

core::Error Session::Update(const std::vector<SessionOption>& options) {
  SessionOptions o;
  for (const auto& opt : options) opt(o);
  std::vector<uint8_t> block = generateTraceProperties(o, etwSessionName_.size() + 1, winVersion_);
  const pe::Status st = api_.ControlTrace(hSession_, etwSessionName_.c_str(), block.data(), kControlUpdate);
  if (st != pe::kSuccess) return core::Errorf("ControlTraceW failed; {}", pe::StatusError(st));
  if (core::Error err = setEnableFlags(o.Flags)) return core::Errorf("failed to set flags; {}", err);
  propertiesBuf_ = std::move(block);
  sessionIgnoreMapInfo_.store(o.IgnoreMapInfo, std::memory_order_relaxed);
  config_ = std::move(o);
  return {};
}

core::Result<std::unique_ptr<Session>> NewSession(pe::EtwApi& api,
                                                  const std::vector<SessionOption>& options) {
  std::unique_ptr<Session> s(new Session(api, buildOptions(api, options)));
  if (core::Error err = s->createETWSession()) {
    // createETWSession has already closed anything it started.
    s->closed_ = true;
    s->hSession_ = pe::kInvalidHandle;
    return err;
  }
  return s;
}

core::Result<std::unique_ptr<Session>> NewSessionNoCreate(pe::EtwApi& api,
                                                          const std::vector<SessionOption>& options) {
  std::unique_ptr<Session> s(new Session(api, buildOptions(api, options)));
  if (core::Error err = s->setETWSessionName()) return err;
  s->propertiesBuf_ = generateTraceProperties(s->config_, s->etwSessionName_.size() + 1, s->winVersion_);
  return s;
}

core::Error KillSession(pe::EtwApi& api, std::string_view name) {
  auto n = ToUtf16(name);
  if (!n.ok()) return core::Errorf("failed to convert session name to utf16; {}", n.error());
  std::vector<uint8_t> block = KillPropertiesBlock(n->size() + 1);
  const pe::Status st = api.ControlTrace(0, n->c_str(), block.data(), kControlStop);
  if (st != pe::kSuccess && st != pe::kErrorMoreData) return pe::StatusError(st);
  return {};
}

}  // namespace ostrel::etw
