#pragma once
// Builds synthetic event records for tests: header, payload, property descriptions, values of
// count/length properties, value maps and extended data items.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/etw/linux/synthetic_record.h"

namespace ostrel::platform::fake {

class RecordBuilder {
 public:
  RecordBuilder();

  etw::RecordHeader& Header() { return header_; }
  RecordBuilder& Provider(const etw::Guid& guid);
  RecordBuilder& Id(uint16_t id);
  RecordBuilder& Flags(uint16_t flags);
  RecordBuilder& TimeStamp(int64_t stamp);

  // Payload pieces, appended in order.
  RecordBuilder& Bytes(const std::vector<uint8_t>& bytes);
  RecordBuilder& Utf16(const std::u16string& text);  // with its terminating zero
  RecordBuilder& U16(uint16_t v);
  RecordBuilder& U32(uint32_t v);
  RecordBuilder& U64(uint64_t v);

  // Property descriptions in index order; by default all are top-level.
  RecordBuilder& Property(etw::PropertyDesc desc);
  RecordBuilder& TopLevel(uint32_t count);
  // What TdhGetProperty reads for the named property.
  RecordBuilder& Value(const std::u16string& name, uint32_t v);
  // A value map for the stand-in: value → text.
  RecordBuilder& Map(const std::u16string& name,
                     const std::vector<std::pair<uint32_t, std::u16string>>& entries);
  RecordBuilder& Extended(uint16_t type, std::vector<uint8_t> data);
  // No information block: TdhGetEventInformation reports ERROR_NOT_FOUND.
  RecordBuilder& NoInfo();

  std::shared_ptr<etw::SyntheticRecord> Build() const;

 private:
  etw::RecordHeader header_;
  std::vector<uint8_t> payload_;
  std::vector<etw::PropertyDesc> properties_;
  std::optional<uint32_t> topLevel_;
  std::map<std::u16string, uint32_t> values_;
  std::map<std::u16string, std::vector<uint8_t>> maps_;
  std::vector<etw::SyntheticRecord::ExtendedItem> extended_;
  bool noInfo_ = false;
};

}  // namespace ostrel::platform::fake
