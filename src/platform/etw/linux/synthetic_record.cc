#include "platform/etw/linux/synthetic_record.h"

#include <cstring>

#include "platform/etw/layout.h"

namespace ostrel::platform::etw {

void SyntheticRecord::Link() {
  record.resize(kRecordSize, 0);
  uint8_t* r = record.data();
  Store<uint16_t>(r, kRecordUserDataLength, static_cast<uint16_t>(payload.size()));
  StorePointer(r, kRecordUserData, payload.empty() ? nullptr : payload.data());
  extended.assign(extendedItems.size() * kExtendedItemSize, 0);
  for (size_t i = 0; i < extendedItems.size(); ++i) {
    uint8_t* item = extended.data() + i * kExtendedItemSize;
    Store<uint16_t>(item, kExtendedItemType, extendedItems[i].type);
    Store<uint16_t>(item, kExtendedItemDataSize, static_cast<uint16_t>(extendedItems[i].data.size()));
    StorePointer(item, kExtendedItemDataPtr, extendedItems[i].data.data());
  }
  Store<uint16_t>(r, kRecordExtendedDataCount, static_cast<uint16_t>(extendedItems.size()));
  StorePointer(r, kRecordExtendedData, extended.empty() ? nullptr : extended.data());
}

void SyntheticRecord::WriteHeader(const RecordHeader& h) {
  record.resize(kRecordSize, 0);
  uint8_t* r = record.data();
  Store<uint16_t>(r, kHeaderSize, static_cast<uint16_t>(kEventHeaderSize));
  Store<uint16_t>(r, kHeaderFlags, h.flags);
  Store<uint16_t>(r, kHeaderEventProperty, h.eventProperty);
  Store<uint32_t>(r, kHeaderThreadId, h.threadId);
  Store<uint32_t>(r, kHeaderProcessId, h.processId);
  Store<int64_t>(r, kHeaderTimeStamp, h.timeStamp);
  StoreGuid(r, kHeaderProviderId, h.providerId);
  Store<uint16_t>(r, kDescriptorId, h.id);
  Store<uint8_t>(r, kDescriptorVersion, h.version);
  Store<uint8_t>(r, kDescriptorChannel, h.channel);
  Store<uint8_t>(r, kDescriptorLevel, h.level);
  Store<uint8_t>(r, kDescriptorOpcode, h.opcode);
  Store<uint16_t>(r, kDescriptorTask, h.task);
  Store<uint64_t>(r, kDescriptorKeyword, h.keyword);
  Store<uint32_t>(r, kHeaderKernelTime, h.kernelTime);
  Store<uint32_t>(r, kHeaderUserTime, h.userTime);
  StoreGuid(r, kHeaderActivityId, h.activityId);
}

std::vector<uint8_t> BuildEventInfo(const RecordHeader& h, const std::u16string& providerName,
                                    const std::vector<PropertyDesc>& properties, uint32_t topLevelCount) {
  std::vector<uint8_t> b(kInfoPropertyArray + properties.size() * kPropertyInfoSize, 0);
  auto addString = [&b](const std::u16string& s) -> uint32_t {
    const auto off = static_cast<uint32_t>(b.size());
    b.resize(b.size() + 2 * (s.size() + 1), 0);
    std::memcpy(b.data() + off, s.data(), 2 * s.size());
    return off;
  };
  StoreGuid(b.data(), kInfoProviderGuid, h.providerId);
  Store<uint16_t>(b.data(), kInfoEventDescriptor + 0, h.id);
  Store<uint8_t>(b.data(), kInfoEventDescriptor + 2, h.version);
  Store<uint8_t>(b.data(), kInfoEventDescriptor + 3, h.channel);
  Store<uint8_t>(b.data(), kInfoEventDescriptor + 4, h.level);
  Store<uint8_t>(b.data(), kInfoEventDescriptor + 5, h.opcode);
  Store<uint16_t>(b.data(), kInfoEventDescriptor + 6, h.task);
  Store<uint64_t>(b.data(), kInfoEventDescriptor + 8, h.keyword);
  Store<uint32_t>(b.data(), kInfoPropertyCount, static_cast<uint32_t>(properties.size()));
  Store<uint32_t>(b.data(), kInfoTopLevelPropertyCount, topLevelCount);
  if (!providerName.empty()) {
    const uint32_t off = addString(providerName);
    Store<uint32_t>(b.data(), kInfoProviderNameOffset, off);
  }
  for (size_t i = 0; i < properties.size(); ++i) {
    const PropertyDesc& p = properties[i];
    const uint32_t nameOff = addString(p.name);
    const uint32_t mapOff = p.mapName.empty() ? 0 : addString(p.mapName);
    uint8_t* e = b.data() + kInfoPropertyArray + i * kPropertyInfoSize;
    Store<uint32_t>(e, kPropFlags, p.flags);
    Store<uint32_t>(e, kPropNameOffset, nameOff);
    Store<uint16_t>(e, kPropInType, p.inType);
    Store<uint16_t>(e, kPropOutType, p.outType);
    Store<uint32_t>(e, kPropMapNameOffset, mapOff);
    Store<uint16_t>(e, kPropCount, p.count);
    Store<uint16_t>(e, kPropLength, p.length);
  }
  return b;
}

void SyntheticRecord::SetContext(uint64_t context) {
  Store<uint64_t>(record.data(), kRecordUserContext, context);
}

}  // namespace ostrel::platform::etw
