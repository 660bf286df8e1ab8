#include "etw/event.h"

#include <chrono>
#include <cstring>
#include <limits>

#include "platform/etw/layout.h"

namespace ostrel::etw {

namespace pe = platform::etw;

bool EventHeader::HasCPUTime() const {
  return (Flags & pe::kFlagNoCpuTime) == 0 && (Flags & pe::kFlagPrivateSession) == 0;
}

core::SystemTime stampToTime(int64_t stamp) {
  constexpr int64_t kEpochDelta = 116444736000000000;  // 1601-01-01 to 1970-01-01 in 100 ns
  using Rep = core::SystemTime::duration::rep;
  // The clock counts nanoseconds in 64 bits (about 1677..2262): saturate outside.
  int64_t ticks = 0, nanos = 0;
  if (__builtin_sub_overflow(stamp, kEpochDelta, &ticks) ||
      __builtin_mul_overflow(ticks, int64_t{100}, &nanos)) {
    nanos = stamp < kEpochDelta ? std::numeric_limits<Rep>::min() : std::numeric_limits<Rep>::max();
  }
  return core::SystemTime(
      std::chrono::duration_cast<core::SystemTime::duration>(std::chrono::nanoseconds(nanos)));
}

EventHeader ConvertHeader(const uint8_t* r) {
  EventHeader h;
  h.ID = pe::Load<uint16_t>(r, pe::kDescriptorId);
  h.Version = pe::Load<uint8_t>(r, pe::kDescriptorVersion);
  h.Channel = pe::Load<uint8_t>(r, pe::kDescriptorChannel);
  h.Level = pe::Load<uint8_t>(r, pe::kDescriptorLevel);
  h.OpCode = pe::Load<uint8_t>(r, pe::kDescriptorOpcode);
  h.Task = pe::Load<uint16_t>(r, pe::kDescriptorTask);
  h.Keyword = pe::Load<uint64_t>(r, pe::kDescriptorKeyword);
  h.ThreadID = pe::Load<uint32_t>(r, pe::kHeaderThreadId);
  h.ProcessID = pe::Load<uint32_t>(r, pe::kHeaderProcessId);
  h.TimeStamp = stampToTime(pe::Load<int64_t>(r, pe::kHeaderTimeStamp));
  h.ProviderID = pe::LoadGuid(r, pe::kHeaderProviderId);
  h.ActivityID = pe::LoadGuid(r, pe::kHeaderActivityId);
  h.Flags = pe::Load<uint16_t>(r, pe::kHeaderFlags);
  h.KernelTime = pe::Load<uint32_t>(r, pe::kHeaderKernelTime);
  h.UserTime = pe::Load<uint32_t>(r, pe::kHeaderUserTime);
  h.ProcessorTime = pe::Load<uint64_t>(r, pe::kHeaderKernelTime);
  return h;
}

std::span<const uint8_t> Event::UserData() const {
  if (record_ == nullptr) return {};
  const auto* data = pe::LoadPointer<uint8_t>(record_, pe::kRecordUserData);
  const auto len = pe::Load<uint16_t>(record_, pe::kRecordUserDataLength);
  if (data == nullptr) return {};
  return {data, len};
}

ExtendedEventInfo Event::ExtendedInfo() const {
  ExtendedEventInfo info;
  if (record_ == nullptr || (Header.Flags & pe::kFlagExtendedInfo) == 0) return info;
  const auto count = pe::Load<uint16_t>(record_, pe::kRecordExtendedDataCount);
  const auto* items = pe::LoadPointer<uint8_t>(record_, pe::kRecordExtendedData);
  if (items == nullptr) return info;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* item = items + i * pe::kExtendedItemSize;
    const auto type = pe::Load<uint16_t>(item, pe::kExtendedItemType);
    const auto size = pe::Load<uint16_t>(item, pe::kExtendedItemDataSize);
    const auto* data = pe::LoadPointer<uint8_t>(item, pe::kExtendedItemDataPtr);
    if (data == nullptr) continue;
    switch (type) {
      case 1:  // related activity ID
        if (size >= 16) info.ActivityID = pe::LoadGuid(data, 0);
        break;
      case 2: {  // SID: revision, sub-authority count, 6-byte authority, 4 bytes per sub-authority
        if (size < 8) break;
        const size_t sidLen = 8 + 4 * size_t{data[1]};
        if (sidLen > size) break;
        info.UserSID = std::vector<uint8_t>(data, data + sidLen);
        break;
      }
      case 3:
        if (size >= 4) info.SessionID = pe::Load<uint32_t>(data, 0);
        break;
      case 4:
        if (size >= 24) {
          info.InstanceInfo = EventInstanceInfo{pe::Load<uint32_t>(data, 0), pe::Load<uint32_t>(data, 4),
                                                pe::LoadGuid(data, 8)};
        }
        break;
      case 5:
      case 6: {
        if (size < 8) break;
        const size_t width = type == 5 ? 4 : 8;
        EventStackTrace st;
        st.MatchedID = pe::Load<uint64_t>(data, 0);
        const size_t n = (size - 8) / width;
        st.Addresses.reserve(n);
        for (size_t k = 0; k < n; ++k) {
          st.Addresses.push_back(width == 4 ? pe::Load<uint32_t>(data, 8 + 4 * k)
                                            : pe::Load<uint64_t>(data, 8 + 8 * k));
        }
        info.StackTrace = std::move(st);
        break;
      }
      default:
        break;
    }
  }
  return info;
}

}  // namespace ostrel::etw
