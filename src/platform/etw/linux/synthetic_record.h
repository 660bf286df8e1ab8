#pragma once
// An event record made on this machine (by the replay source or a test's record builder), with
// everything the tdh stand-in answers for it. The record bytes are an EVENT_RECORD (layout.h)
// whose pointers refer into this object, so it must not move once built: keep it behind a
// pointer.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/etw/etw_api.h"

namespace ostrel::platform::etw {

// The EVENT_HEADER members a synthetic record carries.
struct RecordHeader {
  uint16_t flags = 0;
  uint16_t eventProperty = 0;
  uint32_t threadId = 0;
  uint32_t processId = 0;
  int64_t timeStamp = 0;  // 100-nanosecond units since 1601-01-01 UTC
  Guid providerId{};
  uint16_t id = 0;
  uint8_t version = 0;
  uint8_t channel = 0;
  uint8_t level = 0;
  uint8_t opcode = 0;
  uint16_t task = 0;
  uint64_t keyword = 0;
  uint32_t kernelTime = 0;
  uint32_t userTime = 0;
  Guid activityId{};
};

// One EVENT_PROPERTY_INFO of an information block. For structures `inType` and `outType` hold the
// first member's index and the member count; with PropertyParamCount/Length flags `count` and
// `length` hold the index of the property that carries the value.
struct PropertyDesc {
  std::u16string name;
  uint32_t flags = 0;
  uint16_t inType = 0;
  uint16_t outType = 0;
  uint16_t count = 1;
  uint16_t length = 0;
  std::u16string mapName;  // empty: no value map
};

// A TRACE_EVENT_INFO block: header, property array, then the strings.
std::vector<uint8_t> BuildEventInfo(const RecordHeader& header, const std::u16string& providerName,
                                    const std::vector<PropertyDesc>& properties, uint32_t topLevelCount);

struct SyntheticRecord {
  SyntheticRecord() = default;
  SyntheticRecord(const SyntheticRecord&) = delete;
  SyntheticRecord& operator=(const SyntheticRecord&) = delete;

  std::vector<uint8_t> record;    // EVENT_RECORD, kRecordSize bytes
  std::vector<uint8_t> payload;   // UserData
  std::vector<uint8_t> extended;  // EVENT_HEADER_EXTENDED_DATA_ITEM array, made by Link()
  struct ExtendedItem {
    uint16_t type = 0;
    std::vector<uint8_t> data;
  };
  std::vector<ExtendedItem> extendedItems;
  // tdh's view: the TRACE_EVENT_INFO block, the 32-bit values TdhGetProperty reads by property
  // name, and value maps by map name (stand-in map layout in tdh_standin.h).
  std::vector<uint8_t> info;
  std::map<std::u16string, uint32_t> propertyValues;
  std::map<std::u16string, std::vector<uint8_t>> maps;

  void WriteHeader(const RecordHeader& header);
  // Points the record's UserData and ExtendedData members at this object's storage and sets the
  // counts and lengths; call after the vectors have their final contents.
  void Link();
  // Sets the record's UserContext (the consumer's callback key) before delivery.
  void SetContext(uint64_t context);
};

}  // namespace ostrel::platform::etw
