#include "platform/fake/etw/record_builder.h"

#include <cstring>

#include "platform/etw/layout.h"

namespace ostrel::platform::fake {

RecordBuilder::RecordBuilder() { header_.timeStamp = 116444736000000000; }

RecordBuilder& RecordBuilder::Provider(const etw::Guid& guid) {
  header_.providerId = guid;
  return *this;
}
RecordBuilder& RecordBuilder::Id(uint16_t id) {
  header_.id = id;
  return *this;
}
RecordBuilder& RecordBuilder::Flags(uint16_t flags) {
  header_.flags = flags;
  return *this;
}
RecordBuilder& RecordBuilder::TimeStamp(int64_t stamp) {
  header_.timeStamp = stamp;
  return *this;
}
RecordBuilder& RecordBuilder::Bytes(const std::vector<uint8_t>& bytes) {
  payload_.insert(payload_.end(), bytes.begin(), bytes.end());
  return *this;
}
RecordBuilder& RecordBuilder::Utf16(const std::u16string& text) {
  for (char16_t c : text) U16(c);
  return U16(0);
}
RecordBuilder& RecordBuilder::U16(uint16_t v) {
  payload_.push_back(static_cast<uint8_t>(v));
  payload_.push_back(static_cast<uint8_t>(v >> 8));
  return *this;
}
RecordBuilder& RecordBuilder::U32(uint32_t v) {
  for (int i = 0; i < 4; ++i) payload_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
RecordBuilder& RecordBuilder::U64(uint64_t v) {
  for (int i = 0; i < 8; ++i) payload_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
RecordBuilder& RecordBuilder::Property(etw::PropertyDesc desc) {
  properties_.push_back(std::move(desc));
  return *this;
}
RecordBuilder& RecordBuilder::TopLevel(uint32_t count) {
  topLevel_ = count;
  return *this;
}
RecordBuilder& RecordBuilder::Value(const std::u16string& name, uint32_t v) {
  values_[name] = v;
  return *this;
}
RecordBuilder& RecordBuilder::Map(const std::u16string& name,
                                  const std::vector<std::pair<uint32_t, std::u16string>>& entries) {
  std::vector<uint8_t> blob(4);
  etw::Store<uint32_t>(blob.data(), 0, static_cast<uint32_t>(entries.size()));
  for (const auto& [value, text] : entries) {
    const size_t off = blob.size();
    blob.resize(off + 6 + 2 * text.size());
    etw::Store<uint32_t>(blob.data(), off, value);
    etw::Store<uint16_t>(blob.data(), off + 4, static_cast<uint16_t>(text.size()));
    std::memcpy(blob.data() + off + 6, text.data(), 2 * text.size());
  }
  maps_[name] = std::move(blob);
  return *this;
}
RecordBuilder& RecordBuilder::Extended(uint16_t type, std::vector<uint8_t> data) {
  extended_.push_back({type, std::move(data)});
  return *this;
}
RecordBuilder& RecordBuilder::NoInfo() {
  noInfo_ = true;
  return *this;
}

std::shared_ptr<etw::SyntheticRecord> RecordBuilder::Build() const {
  auto r = std::make_shared<etw::SyntheticRecord>();
  r->WriteHeader(header_);
  r->payload = payload_;
  r->extendedItems = extended_;
  if (!noInfo_) {
    r->info = etw::BuildEventInfo(header_, u"", properties_,
                                  topLevel_.value_or(static_cast<uint32_t>(properties_.size())));
  }
  r->propertyValues = values_;
  r->maps = maps_;
  r->Link();
  return r;
}

}  // namespace ostrel::platform::fake
