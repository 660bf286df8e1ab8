#include "agent/collectors/etw/providers/sysmon.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <string>

#include "agent/collectors/etw/provider.h"
#include "agent/utils/coerce.h"

namespace ostrel::agent::collectors::etw::providers {

namespace {

constexpr auto kOwnEvents = std::to_array<uint16_t>({1, 3, 5, 8, 11, 22, 23, 26});

const core::Value* property(const event::ECSEvent& record, std::string_view name) {
  const Properties& properties = record.Action->Properties;
  const auto it = properties.find(name);
  return it == properties.end() ? nullptr : &it->second;
}

// As the generic property formatters convert: a lone "-" (Sysmon's "nothing") is empty.
void setFromProperty(std::string& field, const event::ECSEvent& record, std::string_view name) {
  if (const core::Value* v = property(record, name)) field = utils::AsString(*v);
}

const RE2& zoneTransferPattern() {
  // Each line is optional; a value ends at the white space before the next line or at the end.
  static const RE2 kPattern(
      R"(\[ZoneTransfer]\s+(?:ZoneId=([0-9]+)\s+)?(?:ReferrerUrl=(.+?)\s+)?(?:HostUrl=(.+?)\s*)?$)");
  return kPattern;
}

}  // namespace

namespace sysmon {
bool headerFilter(const ostrel::etw::EventHeader& header) {
  return std::find(kOwnEvents.begin(), kOwnEvents.end(), header.ID) == kOwnEvents.end();
}
}  // namespace sysmon

void formatSysmonEvent6(event::ECSEvent& record) {
  setFromProperty(record.Process->Executable, record, "ImageLoaded");
}

void formatSysmonEvent7(event::ECSEvent& record) {
  setFromProperty(record.DLL->Path, record, "ImageLoaded");
  setFromProperty(record.DLL->Name, record, "OriginalFileName");
}

void formatProcessExecutableFromSourceImage(event::ECSEvent& record) {
  setFromProperty(record.Process->Executable, record, "SourceImage");
}

void formatSysmonEvent15(event::ECSEvent& record) {
  const core::Value* contents = property(record, "Contents");
  if (contents == nullptr || !contents->IsString()) return;
  std::string zoneId, referrer, host;
  if (!RE2::PartialMatch(contents->AsString(), zoneTransferPattern(), &zoneId, &referrer, &host)) return;
  Properties& properties = record.Action->Properties;
  if (!zoneId.empty()) properties.insert_or_assign("ZoneId", std::move(zoneId));
  if (!referrer.empty()) properties.insert_or_assign("ReferrerUrl", std::move(referrer));
  if (!host.empty()) properties.insert_or_assign("HostUrl", std::move(host));
}

void sysmonFormatter(event::ECSEvent& record) {
  switch (record.Event->Code) {
    case 6:
      formatSysmonEvent6(record);
      break;
    case 7:
      formatSysmonEvent7(record);
      break;
    case 10:
      formatProcessExecutableFromSourceImage(record);
      break;
    case 15:
      formatSysmonEvent15(record);
      break;
    default:
      break;
  }
}

}  // namespace ostrel::agent::collectors::etw::providers
