// Payload decoding through tdh: the event information block describes each property; values are
// formatted one at a time from the front of the payload.

#include <cstdint>
#include <string>
#include <utility>

#include "core/errorf.h"
#include "etw/buffer_pool.h"
#include "etw/event.h"
#include "etw/utf16.h"
#include "platform/etw/layout.h"
#include "platform/etw/status.h"

namespace ostrel::etw {

namespace pe = platform::etw;

BufferPool<uint8_t>& InfoBufferPool() {
  static BufferPool<uint8_t> pool(10240);
  return pool;
}
BufferPool<char16_t>& FormatBufferPool() {
  static BufferPool<char16_t> pool(50);
  return pool;
}

namespace {

// Struct members may nest; a malformed block could make them refer back to an enclosing
// property, so nesting is bounded.
constexpr int kMaxDepth = 32;
// The payload is at most 65535 bytes, so no real array has more elements than that.
constexpr uint32_t kMaxElements = 65535;

class propertyParser {
 public:
  propertyParser(const uint8_t* record, const EventHeader& header, pe::EtwApi& api, bool ignoreMapInfo)
      : record_(record), api_(api), ignoreMapInfo_(ignoreMapInfo) {
    ptrSize_ = (header.Flags & pe::kFlag32BitHeader) ? 4 : 8;
    data_ = pe::LoadPointer<uint8_t>(record, pe::kRecordUserData);
    remaining_ = pe::Load<uint16_t>(record, pe::kRecordUserDataLength);
    if (data_ == nullptr) remaining_ = 0;
  }
  ~propertyParser() {
    if (!infoBuffer_.empty()) InfoBufferPool().Put(std::move(infoBuffer_));
    if (!parseBuffer_.empty()) FormatBufferPool().Put(std::move(parseBuffer_));
  }
  propertyParser(const propertyParser&) = delete;
  propertyParser& operator=(const propertyParser&) = delete;

  core::Error init() {
    infoBuffer_ = InfoBufferPool().Get();
    parseBuffer_ = FormatBufferPool().Get();
    if (core::Error err = getEventInformation()) {
      return core::Errorf("failed to get event information; {}", err);
    }
    info_ = infoBuffer_.data();
    propertyCount_ = pe::Load<uint32_t>(info_, pe::kInfoPropertyCount);
    topLevelCount_ = pe::Load<uint32_t>(info_, pe::kInfoTopLevelPropertyCount);
    if (infoSize_ < pe::kInfoPropertyArray ||
        (infoSize_ - pe::kInfoPropertyArray) / pe::kPropertyInfoSize < propertyCount_ ||
        topLevelCount_ > propertyCount_) {
      return core::Error::New("failed to get event information; malformed event information block");
    }
    return {};
  }

  uint32_t topLevelCount() const { return topLevelCount_; }

  std::string name(uint32_t i) const {
    std::string out;
    const char16_t* n = namePtr(i);
    if (n != nullptr) AppendUtf8(out, n, unitsFrom(pe::Load<uint32_t>(prop(i), pe::kPropNameOffset)));
    return out;
  }

  // Algorithm of one property: an array, a structure or a simple value.
  core::Result<core::Value> getPropertyValue(uint32_t i, int depth) {
    if (i >= propertyCount_) return core::Error::New("property index " + std::to_string(i) + " out of range");
    if (depth > kMaxDepth) return core::Error::New("properties nested too deeply");
    const uint8_t* p = prop(i);
    const auto flags = pe::Load<uint32_t>(p, pe::kPropFlags);
    uint32_t count = pe::Load<uint16_t>(p, pe::kPropCount);
    const bool paramCount = (flags & pe::kPropertyParamCount) != 0;
    if (paramCount) {
      auto c = readProperty(pe::Load<uint16_t>(p, pe::kPropCount));
      if (!c.ok()) return core::Errorf("failed to get array size; {}", c.error());
      if (*c > kMaxElements) {
        return core::Errorf("failed to get array size; count {} exceeds any payload", *c);
      }
      count = *c;
    }
    const bool isArray = paramCount || count > 1;
    if (!isArray && count == 0) return core::Value();  // nothing recorded, nothing consumed
    const bool isStruct = (flags & pe::kPropertyStruct) != 0;
    if (!isArray) {
      // An element that cannot be decoded stays null; the event goes on.
      core::Result<core::Value> v = isStruct ? parseStruct(i, depth) : parseSimpleType(i);
      if (v.ok()) return v;
      return core::Value();
    }
    core::Value::List elements;
    elements.reserve(count);
    for (uint32_t k = 0; k < count; ++k) {
      core::Result<core::Value> v = isStruct ? parseStruct(i, depth) : parseSimpleType(i);
      elements.emplace_back();
      if (v.ok()) elements.back() = std::move(*v);
    }
    return core::Value(std::move(elements));
  }

 private:
  const uint8_t* prop(uint32_t i) const {
    return info_ + pe::kInfoPropertyArray + size_t{i} * pe::kPropertyInfoSize;
  }
  size_t unitsFrom(uint32_t offset) const { return offset < infoSize_ ? (infoSize_ - offset) / 2 : 0; }
  const char16_t* namePtr(uint32_t i) const {
    const auto off = pe::Load<uint32_t>(prop(i), pe::kPropNameOffset);
    if (off == 0 || off >= infoSize_) return nullptr;
    return reinterpret_cast<const char16_t*>(info_ + off);
  }

  core::Error getEventInformation() {
    auto size = static_cast<uint32_t>(infoBuffer_.size());
    pe::Status st = api_.TdhGetEventInformation(record_, infoBuffer_.data(), &size);
    if (st == pe::kErrorInsufficientBuffer) {
      infoBuffer_.resize(size);
      st = api_.TdhGetEventInformation(record_, infoBuffer_.data(), &size);
    }
    if (st != pe::kSuccess) return core::Errorf("TdhGetEventInformation failed; {}", pe::StatusError(st));
    infoSize_ = size < infoBuffer_.size() ? size : infoBuffer_.size();
    return {};
  }

  // The 32-bit value of another property (counts and lengths).
  core::Result<uint32_t> readProperty(uint32_t index) {
    if (index >= propertyCount_)
      return core::Error::New("property index " + std::to_string(index) + " out of range");
    const char16_t* n = namePtr(index);
    if (n == nullptr) return core::Error::New("property " + std::to_string(index) + " has no name");
    uint8_t buf[4] = {};
    const pe::Status st = api_.TdhGetProperty(record_, n, 0xFFFFFFFF, buf, sizeof buf);
    if (st != pe::kSuccess) return pe::StatusError(st);
    return pe::Load<uint32_t>(buf, 0);
  }

  core::Result<core::Value> parseStruct(uint32_t i, int depth) {
    const uint8_t* p = prop(i);
    const uint32_t start = pe::Load<uint16_t>(p, pe::kPropInType);
    const uint32_t members = pe::Load<uint16_t>(p, pe::kPropOutType);
    core::Value::Map m;
    for (uint32_t j = start; j < start + members; ++j) {
      auto v = getPropertyValue(j, depth + 1);
      if (!v.ok()) {
        return core::Errorf("failed parse field {} of complex property type; {}", core::Quote(name(j)),
                            v.error());
      }
      m.insert_or_assign(name(j), std::move(*v));
    }
    return core::Value(std::move(m));
  }

  core::Error getMapInfo(uint32_t mapNameOffset) {
    mapBuffer_.clear();
    const auto* mapName = reinterpret_cast<const char16_t*>(info_ + mapNameOffset);
    uint32_t size = 0;
    pe::Status st = api_.TdhGetEventMapInformation(record_, mapName, nullptr, &size);
    if (st == pe::kErrorNotFound) return {};
    if (st != pe::kErrorInsufficientBuffer) {
      return core::Errorf("TdhGetEventMapInformation failed to get size; {}", pe::StatusError(st));
    }
    mapBuffer_.resize(size);
    st = api_.TdhGetEventMapInformation(record_, mapName, mapBuffer_.data(), &size);
    if (st != pe::kSuccess) {
      mapBuffer_.clear();
      return core::Errorf("TdhGetEventMapInformation failed; {}", pe::StatusError(st));
    }
    return {};
  }

  core::Result<core::Value> parseSimpleType(uint32_t i) {
    const uint8_t* p = prop(i);
    const auto flags = pe::Load<uint32_t>(p, pe::kPropFlags);
    const auto inType = pe::Load<uint16_t>(p, pe::kPropInType);
    const auto outType = pe::Load<uint16_t>(p, pe::kPropOutType);

    const uint8_t* mapInfo = nullptr;
    const auto mapNameOffset = pe::Load<uint32_t>(p, pe::kPropMapNameOffset);
    // Without a map name there is no map to ask for.
    if (!ignoreMapInfo_ && mapNameOffset != 0 && mapNameOffset < infoSize_) {
      if (core::Error err = getMapInfo(mapNameOffset)) return core::Errorf("failed to get map info; {}", err);
      if (!mapBuffer_.empty()) mapInfo = mapBuffer_.data();
    }

    uint16_t length;
    if (flags & pe::kPropertyParamLength) {
      auto l = readProperty(pe::Load<uint16_t>(p, pe::kPropLength));
      if (!l.ok()) return core::Errorf("failed to get property length; {}", l.error());
      length = static_cast<uint16_t>(*l > 0xFFFF ? 0xFFFF : *l);
    } else if (inType == pe::kInTypeBinary && outType == pe::kOutTypeIpv6) {
      length = 16;
    } else {
      length = pe::Load<uint16_t>(p, pe::kPropLength);
    }

    for (;;) {
      auto size = static_cast<uint32_t>(parseBuffer_.size() * sizeof(char16_t));
      uint16_t consumed = 0;
      const pe::Status st =
          api_.TdhFormatProperty(info_, mapInfo, ptrSize_, inType, outType, length, remaining_,
                                 remaining_ > 0 ? data_ : nullptr, &size, parseBuffer_.data(), &consumed);
      if (st == pe::kSuccess) {
        if (consumed > remaining_) consumed = remaining_;
        data_ += consumed;
        remaining_ = static_cast<uint16_t>(remaining_ - consumed);
        break;
      }
      if (st == pe::kErrorInsufficientBuffer && size > parseBuffer_.size() * sizeof(char16_t)) {
        parseBuffer_.resize((size + 1) / 2);
        continue;
      }
      if (st == pe::kErrorEvtInvalidEventData && mapInfo != nullptr) {
        mapInfo = nullptr;
        continue;
      }
      return core::Errorf("TdhFormatProperty failed; {}", pe::StatusError(st));
    }
    std::string text;
    AppendUtf8(text, parseBuffer_.data(), parseBuffer_.size());
    return core::Value(std::move(text));
  }

  const uint8_t* record_;
  pe::EtwApi& api_;
  const bool ignoreMapInfo_;
  uint32_t ptrSize_ = 8;
  const uint8_t* data_ = nullptr;
  uint16_t remaining_ = 0;
  std::vector<uint8_t> infoBuffer_;
  size_t infoSize_ = 0;
  const uint8_t* info_ = nullptr;
  uint32_t propertyCount_ = 0;
  uint32_t topLevelCount_ = 0;
  std::vector<char16_t> parseBuffer_;
  std::vector<uint8_t> mapBuffer_;
};

}  // namespace

core::Error Event::EventProperties(core::Value::Map& properties) const {
  properties.clear();
  if (record_ == nullptr) return core::Error::New("usage of Event is invalid outside of EventCallback");
  if (Header.Flags == pe::kFlagStringOnly) {
    const std::span<const uint8_t> data = UserData();
    size_t n = 0;
    while (n < data.size() && data[n] != 0) ++n;
    properties.insert_or_assign("_", std::string(reinterpret_cast<const char*>(data.data()), n));
    return {};
  }
  propertyParser parser(record_, Header, *api_, ignoreMapInfo_);
  if (core::Error err = parser.init()) return core::Errorf("failed to parse event properties; {}", err);
  for (uint32_t i = 0; i < parser.topLevelCount(); ++i) {
    std::string name = parser.name(i);
    auto v = parser.getPropertyValue(i, 0);
    if (!v.ok()) return core::Errorf("failed to parse {} value; {}", core::Quote(name), v.error());
    properties.insert_or_assign(std::move(name), std::move(*v));
  }
  return {};
}

core::Result<core::Value::Map> Event::EventProperties() const {
  core::Value::Map m;
  if (core::Error err = EventProperties(m)) return err;
  return m;
}

}  // namespace ostrel::etw
