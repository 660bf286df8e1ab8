#pragma once
// The events both aggregator benchmarks feed: a file read as the ETW collector fills it (process,
// parent, thread, user, file, GUIDs and a few decoded properties), about 1.2 kB of JSON, and an
// aggregation keyed like the collector's (provider, event code, process GUID, file path).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "agent/collectors/aggregator/aggregator.h"
#include "agent/event/record.h"
#include "core/timefmt.h"

namespace ostrel::bench {

// Fills `r` as the `n`-th distinct file read, at `nanos` nanoseconds past a fixed second.
inline void FillFileRead(agent::event::ECSEvent& r, uint64_t n, int64_t nanos) {
  char guid[40];
  std::snprintf(guid, sizeof guid, "6f1d3c2a-%04x-4b8e-9a51-%012llx", static_cast<unsigned>(n % 0xffff),
                static_cast<unsigned long long>(n));
  r.Event->Action = "file-read";
  r.Event->Kind = "event";
  r.Event->Provider = "Microsoft-Windows-Kernel-File";
  r.Event->Category = {"file"};
  r.Event->Type = {"access"};
  r.Event->Code = 15;
  r.Action->ID = 15;
  r.Action->Name = "Read";
  r.Action->Properties.insert_or_assign("ByteOffset", core::Value(uint64_t{4096}));
  r.Action->Properties.insert_or_assign("FileObject", core::Value("0xFFFF8A0C4D2E91B0"));
  r.Action->Properties.insert_or_assign("IOSize", core::Value(uint64_t{65536}));
  r.Action->Properties.insert_or_assign("IrpPtr", core::Value("0xFFFF8A0C4F11A6C8"));
  r.Action->Properties.insert_or_assign("IssuingThreadId", core::Value(uint64_t{5412}));
  r.Process->Pid = 4100 + static_cast<int64_t>(n % 97);
  r.Process->Name = "svchost.exe";
  r.Process->Executable = "C:\\Windows\\System32\\svchost.exe";
  r.Process->CommandLine = "C:\\Windows\\system32\\svchost.exe -k netsvcs -p -s Schedule";
  r.Process->Thread->ID = 5412;
  r.Process->Parent->Pid = 712;
  r.Process->Parent->Name = "services.exe";
  r.Process->Parent->Executable = "C:\\Windows\\System32\\services.exe";
  r.Ostrel->Process->GUID = guid;
  r.Ostrel->Process->ParentGUID = "6f1d3c2a-0000-4b8e-9a51-0000000002c8";
  r.User->ID = "S-1-5-18";
  r.User->Name = "SYSTEM";
  r.User->Domain = "NT AUTHORITY";
  r.File->Path = "C:\\Users\\analyst\\AppData\\Local\\Temp\\cache\\segment-" + std::to_string(n) + ".bin";
  r.File->Name = "segment-" + std::to_string(n) + ".bin";
  r.File->Directory = "C:\\Users\\analyst\\AppData\\Local\\Temp\\cache";
  r.File->Extension = "bin";
  r.File->DriveLetter = "C";
  r.File->Size = 1048576;
  r.Timestamp.clear();
  core::AppendEventTime(r.Timestamp, core::SystemTime(std::chrono::seconds(1709626150)) +
                                         std::chrono::duration_cast<core::SystemTime::duration>(
                                             std::chrono::nanoseconds(nanos)));
}

class FileReadAggregation : public agent::collectors::aggregator::EventAggregation {
 public:
  bool CanBeAggregated(const agent::event::ECSEvent& record) const override {
    return record.Event->Code == 15;
  }
  std::string AggregationKey(const agent::event::ECSEvent& record) const override {
    std::string key;
    AggregationKeyInto(record, key);
    return key;
  }
  void AggregationKeyInto(const agent::event::ECSEvent& record, std::string& key) const override {
    key.assign(record.Event->Provider);
    key.push_back('|');
    key.append(std::to_string(record.Event->Code));
    key.push_back('|');
    key.append(record.Ostrel->Process->GUID);
    key.push_back('|');
    key.append(record.File->Path);
  }
};

}  // namespace ostrel::bench
