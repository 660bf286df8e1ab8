#include "platform/fake/etw/fake_etw.h"

#include "platform/etw/layout.h"
#include "platform/etw/linux/tdh_standin.h"

namespace ostrel::platform::fake {

using namespace etw;  // NOLINT: the layout constants

namespace {

std::vector<uint8_t> copyBlock(const uint8_t* p, size_t n) {
  return p == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(p, p + n);
}

EtwCall makeCall(std::string name, std::vector<uint64_t> args = {}) {
  EtwCall c;
  c.name = std::move(name);
  c.args = std::move(args);
  return c;
}

}  // namespace

void FakeEtw::Script(const std::string& call, std::vector<Status> statuses) {
  std::lock_guard lock(mu_);
  auto& q = scripts_[call];
  q.insert(q.end(), statuses.begin(), statuses.end());
}
void FakeEtw::SetTraceInformationAbsent(bool absent) {
  std::lock_guard lock(mu_);
  traceInfoAbsent_ = absent;
}
void FakeEtw::SetGroupMask(const std::array<uint32_t, 8>& mask) {
  std::lock_guard lock(mu_);
  groupMask_ = mask;
}
void FakeEtw::SetVersion(uint32_t major, uint32_t minor) {
  std::lock_guard lock(mu_);
  major_ = major;
  minor_ = minor;
}
void FakeEtw::SetEventsLost(uint32_t lost) {
  std::lock_guard lock(mu_);
  eventsLost_ = lost;
}
void FakeEtw::SetProcessTraceEnd(Status status) {
  std::lock_guard lock(mu_);
  processEnd_ = status;
}
void FakeEtw::FailFormatCall(size_t n, Status status) {
  std::lock_guard lock(mu_);
  formatFailures_[formatCalls_ + n] = status;
}

void FakeEtw::Deliver(std::shared_ptr<SyntheticRecord> record) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(record));
    idle_ = false;
  }
  cv_.notify_all();
}

void FakeEtw::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return idle_ && pending_.empty(); });
}

std::vector<EtwCall> FakeEtw::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
std::vector<EtwCall> FakeEtw::Calls(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::vector<EtwCall> out;
  for (const auto& c : calls_) {
    if (c.name == name) out.push_back(c);
  }
  return out;
}
size_t FakeEtw::FormatCalls() const {
  std::lock_guard lock(mu_);
  return formatCalls_;
}

Status FakeEtw::next(const std::string& call) {
  auto it = scripts_.find(call);
  if (it == scripts_.end() || it->second.empty()) return kSuccess;
  const Status s = it->second.front();
  it->second.pop_front();
  return s;
}
void FakeEtw::log(EtwCall call) { calls_.push_back(std::move(call)); }

Status FakeEtw::StartTrace(TraceHandle* handle, const char16_t* name, uint8_t* properties) {
  std::lock_guard lock(mu_);
  EtwCall c = makeCall("StartTrace");
  c.text = name ? name : u"";
  c.block = copyBlock(properties, Load<uint32_t>(properties, kWnodeBufferSize));
  c.hadBlock = true;
  log(std::move(c));
  const Status s = next("StartTrace");
  if (s == kSuccess) {
    *handle = nextHandle_++;
    sessions_[*handle] = name ? name : u"";
  }
  return s;
}

Status FakeEtw::ControlTrace(TraceHandle handle, const char16_t* name, uint8_t* properties,
                             uint32_t control) {
  std::unique_lock lock(mu_);
  EtwCall c = makeCall("ControlTrace", {handle, control});
  c.text = name ? name : u"";
  c.block = copyBlock(properties, Load<uint32_t>(properties, kWnodeBufferSize));
  c.hadBlock = properties != nullptr;
  log(std::move(c));
  const Status s = next("ControlTrace");
  if (s == kSuccess && control == 0) Store<uint32_t>(properties, kEventsLost, eventsLost_);
  if ((s == kSuccess || s == kErrorMoreData) && control == 1) {
    // Stopping a session ends its real-time consumers, as on Windows.
    const std::u16string stopped = name ? std::u16string(name) : sessions_[handle];
    for (auto& [h, n] : consumerNames_) {
      if (n == stopped) closed_[h] = true;
    }
    lock.unlock();
    cv_.notify_all();
  }
  return s;
}

Status FakeEtw::EnableTraceEx2(TraceHandle handle, const Guid& provider, uint32_t controlCode, uint8_t level,
                               uint64_t matchAnyKeyword, uint64_t matchAllKeyword, uint32_t timeoutMs,
                               const uint8_t* parameters) {
  std::lock_guard lock(mu_);
  EtwCall c =
      makeCall("EnableTraceEx2", {handle, controlCode, level, matchAnyKeyword, matchAllKeyword, timeoutMs});
  c.guid = provider;
  c.hadBlock = parameters != nullptr;
  if (parameters != nullptr) {
    c.block = copyBlock(parameters, kEnableParametersSize);
    const auto count = Load<uint32_t>(parameters, kEnableFilterDescCount);
    const auto* desc = LoadPointer<uint8_t>(parameters, kEnableFilterDesc);
    for (uint32_t i = 0; i < count && desc != nullptr; ++i) {
      const uint8_t* d = desc + i * kFilterDescriptorSize;
      c.filters.push_back(copyBlock(LoadPointer<uint8_t>(d, kFilterPtr), Load<uint32_t>(d, kFilterSize)));
      c.filterTypes.push_back(Load<uint32_t>(d, kFilterType));
    }
  }
  log(std::move(c));
  return next("EnableTraceEx2");
}

TraceHandle FakeEtw::OpenTrace(const LogFile& logFile, Status* lastError) {
  std::lock_guard lock(mu_);
  EtwCall c = makeCall("OpenTrace", {logFile.processTraceMode, logFile.context});
  c.text = logFile.loggerName ? logFile.loggerName : u"";
  log(c);
  const Status s = next("OpenTrace");
  if (s != kSuccess) {
    *lastError = s;
    return kInvalidHandle;
  }
  const TraceHandle h = nextHandle_++;
  consumers_[h] = logFile;
  consumerNames_[h] = c.text;
  closed_[h] = false;
  return h;
}

Status FakeEtw::ProcessTrace(TraceHandle handle) {
  std::unique_lock lock(mu_);
  log(makeCall("ProcessTrace", {handle}));
  auto it = consumers_.find(handle);
  if (it == consumers_.end()) return kErrorInvalidHandle;
  const LogFile lf = it->second;
  for (;;) {
    while (!pending_.empty() && !closed_[handle]) {
      auto r = pending_.front();
      pending_.pop_front();
      lock.unlock();
      r->SetContext(lf.context);
      TdhStandIn::WithRecordF(*r, [&] { lf.eventRecordCallback(r->record.data()); });
      lock.lock();
    }
    if (processEnd_) {
      idle_ = true;
      cv_.notify_all();
      return *processEnd_;
    }
    if (closed_[handle]) {
      idle_ = true;
      cv_.notify_all();
      return next("ProcessTrace");
    }
    idle_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !pending_.empty() || closed_[handle]; });
  }
}

Status FakeEtw::CloseTrace(TraceHandle handle) {
  std::unique_lock lock(mu_);
  log(makeCall("CloseTrace", {handle}));
  Status s = next("CloseTrace");
  if (s == kSuccess && consumers_.find(handle) == consumers_.end()) s = kErrorInvalidHandle;
  if (s == kSuccess || s == kErrorCtxClosePending) {
    closed_[handle] = true;
    lock.unlock();
    cv_.notify_all();
  }
  return s;
}

std::optional<Status> FakeEtw::TraceQueryInformation(TraceHandle handle, uint32_t infoClass, uint8_t* buffer,
                                                     uint32_t length, uint32_t* returnLength) {
  std::lock_guard lock(mu_);
  log(makeCall("TraceQueryInformation", {handle, infoClass, length}));
  if (traceInfoAbsent_) return std::nullopt;
  const Status s = next("TraceQueryInformation");
  if (s == kSuccess) {
    for (size_t i = 0; i < 8 && 4 * i + 4 <= length; ++i) Store<uint32_t>(buffer, 4 * i, groupMask_[i]);
    if (returnLength) *returnLength = 32;
  }
  return s;
}

std::optional<Status> FakeEtw::TraceSetInformation(TraceHandle handle, uint32_t infoClass,
                                                   const uint8_t* buffer, uint32_t length) {
  std::lock_guard lock(mu_);
  EtwCall c = makeCall("TraceSetInformation", {handle, infoClass, length});
  c.block = copyBlock(buffer, length);
  c.hadBlock = true;
  log(std::move(c));
  if (traceInfoAbsent_) return std::nullopt;
  const Status s = next("TraceSetInformation");
  if (s == kSuccess && length == 32) {
    for (size_t i = 0; i < 8; ++i) groupMask_[i] = Load<uint32_t>(buffer, 4 * i);
  }
  return s;
}

Status FakeEtw::RtlGetVersion(uint8_t* info) {
  std::lock_guard lock(mu_);
  log(makeCall("RtlGetVersion", {Load<uint32_t>(info, 0)}));
  Store<uint32_t>(info, kVersionMajor, major_);
  Store<uint32_t>(info, kVersionMinor, minor_);
  return next("RtlGetVersion");
}

int32_t FakeEtw::CoCreateGuid(Guid* guid) {
  std::lock_guard lock(mu_);
  log(makeCall("CoCreateGuid"));
  const auto s = static_cast<int32_t>(next("CoCreateGuid"));
  if (s == 0) {
    for (size_t i = 0; i < guid->size(); ++i) (*guid)[i] = static_cast<uint8_t>(0xA0 + i);
  }
  return s;
}

Status FakeEtw::TdhGetEventInformation(const uint8_t* record, uint8_t* buffer, uint32_t* size) {
  {
    std::lock_guard lock(mu_);
    if (const Status s = next("TdhGetEventInformation")) return s;
  }
  return TdhStandIn::GetEventInformation(record, buffer, size);
}

Status FakeEtw::TdhGetEventMapInformation(const uint8_t* record, const char16_t* mapName, uint8_t* buffer,
                                          uint32_t* size) {
  {
    std::lock_guard lock(mu_);
    if (const Status s = next("TdhGetEventMapInformation")) return s;
  }
  return TdhStandIn::GetEventMapInformation(record, mapName, buffer, size);
}

Status FakeEtw::TdhGetProperty(const uint8_t* record, const char16_t* propertyName, uint32_t arrayIndex,
                               uint8_t* buffer, uint32_t bufferSize) {
  {
    std::lock_guard lock(mu_);
    EtwCall c = makeCall("TdhGetProperty", {arrayIndex, bufferSize});
    c.text = propertyName ? propertyName : u"";
    log(std::move(c));
    if (const Status s = next("TdhGetProperty")) return s;
  }
  return TdhStandIn::GetProperty(record, propertyName, arrayIndex, buffer, bufferSize);
}

Status FakeEtw::TdhFormatProperty(const uint8_t* eventInfo, const uint8_t* mapInfo, uint32_t pointerSize,
                                  uint16_t inType, uint16_t outType, uint16_t propertyLength,
                                  uint16_t userDataLength, const uint8_t* userData, uint32_t* bufferSize,
                                  char16_t* buffer, uint16_t* consumed) {
  {
    std::lock_guard lock(mu_);
    EtwCall c = makeCall("TdhFormatProperty", {mapInfo != nullptr, pointerSize, inType, outType,
                                               propertyLength, userDataLength, *bufferSize});
    log(std::move(c));
    const size_t n = formatCalls_++;
    auto it = formatFailures_.find(n);
    if (it != formatFailures_.end()) return it->second;
  }
  return TdhStandIn::FormatProperty(eventInfo, mapInfo, pointerSize, inType, outType, propertyLength,
                                    userDataLength, userData, bufferSize, buffer, consumed);
}

}  // namespace ostrel::platform::fake
