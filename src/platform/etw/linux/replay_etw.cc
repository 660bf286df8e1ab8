#include "platform/etw/linux/replay_etw.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/etw/layout.h"
#include "platform/etw/linux/tdh_standin.h"

namespace ostrel::platform::etw {

namespace {

// EVENT_FILTER_TYPE_EVENT_ID: the only filter type a replayed session applies.
constexpr uint32_t kEventFilterTypeEventId = 0x80000200;

std::u16string toU16(std::string_view utf8) {
  // Session names are plain text; code points beyond ASCII are rare but kept.
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto b0 = static_cast<uint8_t>(utf8[i]);
    char32_t c = b0;
    size_t len = 1;
    if ((b0 & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      c = (char32_t{b0} & 0x1F) << 6 | (utf8[i + 1] & 0x3F);
      len = 2;
    } else if ((b0 & 0xF0) == 0xE0 && i + 2 < utf8.size()) {
      c = (char32_t{b0} & 0x0F) << 12 | (char32_t(utf8[i + 1]) & 0x3F) << 6 | (utf8[i + 2] & 0x3F);
      len = 3;
    } else if ((b0 & 0xF8) == 0xF0 && i + 3 < utf8.size()) {
      c = (char32_t{b0} & 0x07) << 18 | (char32_t(utf8[i + 1]) & 0x3F) << 12 |
          (char32_t(utf8[i + 2]) & 0x3F) << 6 | (utf8[i + 3] & 0x3F);
      len = 4;
    }
    i += len;
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

}  // namespace

core::Result<std::unique_ptr<ReplayEtw>> ReplayEtw::Open(const std::filesystem::path& directory) {
  std::unique_ptr<ReplayEtw> r(new ReplayEtw());
  std::error_code ec;
  if (!std::filesystem::exists(directory, ec)) return r;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    if (entry.is_regular_file() && entry.path().extension() == ".jsonl") files.push_back(entry.path());
  }
  if (ec) return core::Error::New("could not list " + core::Quote(directory.string()) + ": " + ec.message());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) return core::Error::New("could not open " + core::Quote(f.string()));
    std::ostringstream text;
    text << in.rdbuf();
    if (auto err = r->load(text.str(), f.string())) return err;
  }
  return r;
}

core::Result<std::unique_ptr<ReplayEtw>> ReplayEtw::FromText(std::string_view text, std::string_view origin) {
  std::unique_ptr<ReplayEtw> r(new ReplayEtw());
  if (auto err = r->load(text, origin)) return err;
  return r;
}

core::Error ReplayEtw::load(std::string_view text, std::string_view origin) {
  size_t lineNo = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    auto where = [&] { return std::string(origin) + ":" + std::to_string(lineNo) + ": "; };
    auto event = ParseReplayLine(line);
    if (!event.ok()) return core::Error::Wrap(where() + event.error().Message(), event.error());
    auto record = EncodeReplayEvent(*event);
    if (!record.ok()) return core::Error::Wrap(where() + record.error().Message(), record.error());
    std::lock_guard lock(mu_);
    recorded_[toU16(event->session)].push_back(Recorded{event->header, std::move(*record)});
  }
  return {};
}

size_t ReplayEtw::Pending(std::string_view session) const {
  std::lock_guard lock(mu_);
  auto it = recorded_.find(toU16(session));
  return it == recorded_.end() ? 0 : it->second.size();
}

Status ReplayEtw::StartTrace(TraceHandle* handle, const char16_t* name, uint8_t* /*properties*/) {
  if (name == nullptr || *name == 0) return kErrorInvalidParameter;
  std::lock_guard lock(mu_);
  for (const auto& [h, s] : sessions_) {
    if (s.name == name) return kErrorAlreadyExists;
  }
  *handle = nextHandle_++;
  sessions_[*handle].name = name;
  return kSuccess;
}

Status ReplayEtw::ControlTrace(TraceHandle handle, const char16_t* name, uint8_t* properties,
                               uint32_t control) {
  std::unique_lock lock(mu_);
  auto it = sessions_.end();
  if (name != nullptr) {
    it = std::find_if(sessions_.begin(), sessions_.end(),
                      [&](const auto& s) { return s.second.name == name; });
  } else {
    it = sessions_.find(handle);
  }
  if (it == sessions_.end()) return kErrorWmiInstanceNotFound;
  switch (control) {
    case 0:  // query: nothing is ever lost here
      if (properties != nullptr && Load<uint32_t>(properties, kWnodeBufferSize) >= kPropertiesSize) {
        Store<uint32_t>(properties, kEventsLost, 0);
      }
      return kSuccess;
    case 1: {  // stop: real-time consumers of the session end
      const std::u16string stopped = it->second.name;
      sessions_.erase(it);
      for (auto& [h, c] : consumers_) {
        if (c.name == stopped) c.closed = true;
      }
      lock.unlock();
      cv_.notify_all();
      return kSuccess;
    }
    case 2:
      return kSuccess;
    default:
      return kErrorInvalidParameter;
  }
}

Status ReplayEtw::EnableTraceEx2(TraceHandle handle, const Guid& provider, uint32_t controlCode,
                                 uint8_t level, uint64_t matchAnyKeyword, uint64_t matchAllKeyword,
                                 uint32_t /*timeoutMs*/, const uint8_t* parameters) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(handle);
  if (it == sessions_.end()) return kErrorInvalidHandle;
  if (controlCode > 2) return kErrorInvalidParameter;
  if (controlCode == 0) {  // disable
    it->second.providers.erase(provider);
    return kSuccess;
  }
  if (controlCode == 2) return kSuccess;  // capture state: nothing recorded to rundown
  Enabled e;
  e.level = level;
  e.matchAny = matchAnyKeyword;
  e.matchAll = matchAllKeyword;
  if (parameters != nullptr) {
    const auto count = Load<uint32_t>(parameters, kEnableFilterDescCount);
    const auto* desc = LoadPointer<uint8_t>(parameters, kEnableFilterDesc);
    for (uint32_t i = 0; i < count && desc != nullptr; ++i) {
      const uint8_t* d = desc + i * kFilterDescriptorSize;
      if (Load<uint32_t>(d, kFilterType) != kEventFilterTypeEventId) continue;
      const auto* data = LoadPointer<uint8_t>(d, kFilterPtr);
      const auto size = Load<uint32_t>(d, kFilterSize);
      // EVENT_FILTER_EVENT_ID: FilterIn, Reserved, Count (16 bits), then Count IDs.
      if (data == nullptr || size < 4) return kErrorInvalidParameter;
      const auto n = Load<uint16_t>(data, 2);
      if (size < 4 + 2 * size_t{n}) return kErrorInvalidParameter;
      e.hasIdFilter = true;
      e.idFilterIn = data[0] != 0;
      for (uint16_t k = 0; k < n; ++k) e.ids.insert(Load<uint16_t>(data, 4 + 2 * size_t{k}));
    }
  }
  it->second.providers[provider] = std::move(e);
  return kSuccess;
}

bool ReplayEtw::wouldDeliver(const std::u16string& name, const RecordHeader& h) const {
  const auto s =
      std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& x) { return x.second.name == name; });
  if (s == sessions_.end()) return true;  // consumed, not created: the owner decides what it holds
  const auto p = s->second.providers.find(h.providerId);
  if (p == s->second.providers.end()) return false;
  const Enabled& e = p->second;
  if (h.level != 0 && h.level > e.level) return false;
  if (h.keyword != 0) {
    if (e.matchAny != 0 && (h.keyword & e.matchAny) == 0) return false;
    if ((h.keyword & e.matchAll) != e.matchAll) return false;
  }
  if (e.hasIdFilter && (e.ids.count(h.id) != 0) != e.idFilterIn) return false;
  return true;
}

TraceHandle ReplayEtw::OpenTrace(const LogFile& logFile, Status* lastError) {
  if (logFile.loggerName == nullptr || logFile.eventRecordCallback == nullptr) {
    *lastError = kErrorInvalidParameter;
    return kInvalidHandle;
  }
  std::lock_guard lock(mu_);
  const TraceHandle h = nextHandle_++;
  consumers_[h] = Consumer{logFile.loggerName, logFile, false};
  return h;
}

Status ReplayEtw::ProcessTrace(TraceHandle handle) {
  std::unique_lock lock(mu_);
  auto it = consumers_.find(handle);
  if (it == consumers_.end()) return kErrorInvalidHandle;
  const LogFile lf = it->second.logFile;
  const std::u16string name = it->second.name;
  for (;;) {
    auto& closed = consumers_[handle].closed;
    if (closed) break;
    auto& queue = recorded_[name];
    if (queue.empty()) {
      cv_.wait(lock, [&] { return consumers_[handle].closed || !recorded_[name].empty(); });
      continue;
    }
    Recorded next = std::move(queue.front());
    queue.pop_front();
    if (!wouldDeliver(name, next.header)) continue;
    std::unique_ptr<SyntheticRecord> r = std::move(next.record);
    lock.unlock();
    r->SetContext(lf.context);
    TdhStandIn::WithRecordF(*r, [&] { lf.eventRecordCallback(r->record.data()); });
    lock.lock();
  }
  consumers_.erase(handle);
  return kSuccess;
}

Status ReplayEtw::CloseTrace(TraceHandle handle) {
  {
    std::lock_guard lock(mu_);
    auto it = consumers_.find(handle);
    if (it == consumers_.end() || it->second.closed) return kErrorInvalidHandle;
    it->second.closed = true;
  }
  cv_.notify_all();
  return kSuccess;
}

std::optional<Status> ReplayEtw::TraceQueryInformation(TraceHandle handle, uint32_t infoClass,
                                                       uint8_t* buffer, uint32_t length,
                                                       uint32_t* returnLength) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(handle);
  if (it == sessions_.end()) return kErrorInvalidHandle;
  if (infoClass != 4 || length < 32) return kErrorInvalidParameter;
  std::copy(it->second.groupMask.begin(), it->second.groupMask.end(), buffer);
  if (returnLength != nullptr) *returnLength = 32;
  return kSuccess;
}

std::optional<Status> ReplayEtw::TraceSetInformation(TraceHandle handle, uint32_t infoClass,
                                                     const uint8_t* buffer, uint32_t length) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(handle);
  if (it == sessions_.end()) return kErrorInvalidHandle;
  if (infoClass != 4 || length != 32) return kErrorInvalidParameter;
  std::copy(buffer, buffer + 32, it->second.groupMask.begin());
  return kSuccess;
}

Status ReplayEtw::RtlGetVersion(uint8_t* info) {
  Store<uint32_t>(info, kVersionMajor, 10);
  Store<uint32_t>(info, kVersionMinor, 0);
  Store<uint32_t>(info, kVersionBuild, 19045);
  return kSuccess;
}

int32_t ReplayEtw::CoCreateGuid(Guid* guid) {
  std::random_device rd;
  for (size_t i = 0; i < guid->size(); i += 4) {
    const uint32_t v = rd();
    for (size_t k = 0; k < 4; ++k) (*guid)[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  (*guid)[7] = static_cast<uint8_t>(((*guid)[7] & 0x0F) | 0x40);  // version 4 (Data3's high byte)
  (*guid)[8] = static_cast<uint8_t>(((*guid)[8] & 0x3F) | 0x80);  // variant
  return 0;
}

Status ReplayEtw::TdhGetEventInformation(const uint8_t* record, uint8_t* buffer, uint32_t* size) {
  return TdhStandIn::GetEventInformation(record, buffer, size);
}
Status ReplayEtw::TdhGetEventMapInformation(const uint8_t* record, const char16_t* mapName, uint8_t* buffer,
                                            uint32_t* size) {
  return TdhStandIn::GetEventMapInformation(record, mapName, buffer, size);
}
Status ReplayEtw::TdhGetProperty(const uint8_t* record, const char16_t* propertyName, uint32_t arrayIndex,
                                 uint8_t* buffer, uint32_t bufferSize) {
  return TdhStandIn::GetProperty(record, propertyName, arrayIndex, buffer, bufferSize);
}
Status ReplayEtw::TdhFormatProperty(const uint8_t* eventInfo, const uint8_t* mapInfo, uint32_t pointerSize,
                                    uint16_t inType, uint16_t outType, uint16_t propertyLength,
                                    uint16_t userDataLength, const uint8_t* userData, uint32_t* bufferSize,
                                    char16_t* buffer, uint16_t* consumed) {
  return TdhStandIn::FormatProperty(eventInfo, mapInfo, pointerSize, inType, outType, propertyLength,
                                    userDataLength, userData, bufferSize, buffer, consumed);
}

}  // namespace ostrel::platform::etw
