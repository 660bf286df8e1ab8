#pragma once
// The Trace Data Helper as it behaves for synthetic records: it knows the records being
// delivered on the calling thread and formats their properties from the payload bytes.
//
// Formatting covers the in-types recorded events use: UNICODESTRING, ANSISTRING, the signed and
// unsigned integers (HEXINT32 out-type writes "0x" hex), BOOLEAN, BINARY (IPv6 out-type as an
// address, else hex digits), GUID (braces, upper case), POINTER and HEXINT32/64 ("0x" + hex).
// Value maps in this stand-in are blobs of: uint32 count, then per entry uint32 value, uint16
// length in UTF-16 units, the text; a value missing from the map cannot be formatted with it
// (ERROR_EVT_INVALID_EVENT_DATA), as with a real map that does not fit the data.
//
// Null elements: a UNICODESTRING that begins with the marker unit 0xFFFF stands for an element
// that failed to decode. The first call that meets a marker fails; since a failed element does
// not advance the decoder, the next call at the same place skips the marker and formats what
// follows, so a recorded list keeps its nulls in place.
//
// Thread-safety: delivery state is per thread; different threads deliver independently.

#include <cstdint>
#include <functional>

#include "platform/etw/etw_api.h"
#include "platform/etw/linux/synthetic_record.h"

namespace ostrel::platform::etw {

inline constexpr char16_t kNullMarker = 0xFFFF;

class TdhStandIn {
 public:
  // Runs `deliver` while `record` is the record tdh answers for on this thread.
  static void WithRecord(SyntheticRecord& record, const std::function<void()>& deliver);
  // Same without std::function, for the delivery loops.
  template <class F>
  static void WithRecordF(SyntheticRecord& record, F&& deliver) {
    Scope scope(record);
    deliver();
  }

  static Status GetEventInformation(const uint8_t* record, uint8_t* buffer, uint32_t* size);
  static Status GetEventMapInformation(const uint8_t* record, const char16_t* mapName, uint8_t* buffer,
                                       uint32_t* size);
  static Status GetProperty(const uint8_t* record, const char16_t* propertyName, uint32_t arrayIndex,
                            uint8_t* buffer, uint32_t bufferSize);
  static Status FormatProperty(const uint8_t* eventInfo, const uint8_t* mapInfo, uint32_t pointerSize,
                               uint16_t inType, uint16_t outType, uint16_t propertyLength,
                               uint16_t userDataLength, const uint8_t* userData, uint32_t* bufferSize,
                               char16_t* buffer, uint16_t* consumed);

 private:
  class Scope {
   public:
    explicit Scope(SyntheticRecord& record);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    SyntheticRecord* previous_;
  };
};

}  // namespace ostrel::platform::etw
