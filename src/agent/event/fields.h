#pragma once
// The field groups of the event record. Member names follow the JSON paths (process.parent.pid is
// Process->Parent->Pid); keys, order and emptiness handling are in fields_layout.h. A group member
// is an optional reference: absent, or present (the pool keeps groups attached, empty, between
// uses). Integers are 64-bit unless the member says otherwise.
//
// Thread-safety: none; a record belongs to one task between take and ToRawEvent/Reset.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/event/text_list.h"
#include "core/value.h"

namespace ostrel::agent::event {

// Values are given by the producers that write them.
using Outcome = std::string;
using NetworkDirection = std::string;

struct ErrorFields {
  std::string Code;
  std::string ID;
  std::string Message;
  std::string StackTrace;
  std::string Type;
};

struct GroupFields {
  std::string ID;
  std::string Name;
  std::string Domain;
};

struct UserFields {
  std::unique_ptr<UserFields> Effective;
  std::unique_ptr<UserFields> Changes;
  std::unique_ptr<UserFields> Target;
  std::unique_ptr<GroupFields> Group;
  std::string ID;
  std::string Name;
  std::string Domain;
};

struct HashFields {
  std::string MD5;
  std::string SHA1;
  std::string SHA256;
  std::string Imphash;
};

struct FileFields {
  std::unique_ptr<HashFields> Hash;
  std::string Device;
  std::string Inode;
  std::string Name;
  std::string Owner;
  std::string Group;
  std::string MTime;
  std::string Directory;
  std::string DriveLetter;
  std::string Path;
  std::string Mode;
  std::string Extension;
  std::string Accessed;
  std::string Created;
  std::string Ctime;
  std::string Type;
  uint64_t GID = 0;
  uint64_t UID = 0;
  uint64_t Size = 0;
};

struct ActionFields {
  // The decoded provider properties; owned by the record once placed here.
  core::Value::Map Properties;
  event::Outcome Outcome;
  uint16_t ID = 0;
  std::string Name;
};

// Used for both "source" and "destination".
struct SourceDestFields {
  std::string Address;
  std::string Domain;
  std::string IP;
  int64_t Port = 0;
  int64_t SizeInChar = 0;
};

struct DLLFields {
  std::unique_ptr<HashFields> Hash;
  std::string Name;
  std::string Path;
};

struct DNSAnswerFields {
  std::string Data;
  std::string Name;
  std::string Type;
  uint32_t TTL = 0;
};

struct DNSQuestionFields {
  std::string Name;
  std::string Type;
  std::string RegisteredDomain;
  std::string Subdomain;
  std::string TopLevelDomain;
  int64_t SizeInChar = 0;
  std::string Class;
};

struct DNSFields {
  // A reference to a list: clearing empties the list and keeps the reference.
  std::unique_ptr<std::vector<DNSAnswerFields>> Answers;
  std::unique_ptr<DNSQuestionFields> Question;
  std::string ResponseCode;
  std::string Type;
  TextList ResolvedIP;
  TextList HeaderFlags;
  std::string OpCode;
  uint16_t ID = 0;
};

struct EventFields {
  std::string Action;
  std::string Kind;
  std::string Provider;
  event::Outcome Outcome;
  std::string Reason;
  TextList Category;
  TextList Type;
  uint16_t Code = 0;
  std::string Start;
  std::string End;
};

struct URLFields {
  std::string Full;
  std::string Domain;
  std::string Original;
  std::string Path;
  std::string Scheme;
  int64_t Port = 0;
};

struct AgentFields {
  std::string ID;
  std::string Version;
};

struct LogFileFields {
  std::string Path;
};

struct LogOriginFileFields {
  std::string Name;
  std::string Function;
  int64_t Line = 0;
};

struct LogOriginFields {
  std::unique_ptr<LogOriginFileFields> File;
};

struct LogFields {
  std::unique_ptr<LogFileFields> File;
  std::unique_ptr<LogOriginFields> Origin;
  std::string Level;
  std::string Logger;
};

struct OSFields {
  std::string Family;
  std::string Full;
  std::string Kernel;
  std::string Name;
  std::string Platform;
  std::string Type;
  std::string Version;
};

struct HostFields {
  std::unique_ptr<OSFields> Os;
  std::string Hostname;
  uint64_t Uptime = 0;
  // Shared with the host-address snapshot it was taken from: replaced as a whole, never edited.
  std::shared_ptr<const std::vector<std::string>> IP;
  std::string Architecture;
};

struct NetworkFields {
  std::string Transport;
  std::string Type;
  NetworkDirection Direction;
};

struct ThreadFields {
  std::string Name;
  int64_t ID = 0;
};

struct ProcessFields {
  std::unique_ptr<HashFields> Hash;
  std::unique_ptr<ProcessFields> Parent;
  std::unique_ptr<ThreadFields> Thread;
  std::string CommandLine;
  std::string Executable;
  std::string Name;
  std::string WorkingDirectory;
  TextList Args;
  int64_t ArgsCount = 0;
  int64_t Pid = 0;
  std::string Start;
};

struct RegistryDataFields {
  std::string Strings;
  std::string Type;
};

struct RegistryFields {
  std::unique_ptr<RegistryDataFields> Data;
  std::string Hive;
  std::string Key;
  std::string Path;
  std::string Value;
};

struct OstrelAgentFields {
  float CPUUsage = 0;  // written whenever the group is, even when 0
  float MemoryUsage = 0;
  uint64_t Uptime = 0;
  uint64_t HeapSize = 0;
  uint64_t StackSize = 0;
  // What was lost since the agent started (core/losses.h).
  uint64_t BatchesDropped = 0;
  uint64_t SpoolFilesDeleted = 0;
  uint64_t SpoolEventsDeleted = 0;
  uint64_t EventsLost = 0;
  uint64_t LogLinesCut = 0;
  uint64_t LogBytesSkipped = 0;
};

struct OstrelHostFields {
  uint64_t MemoryTotal = 0;
  uint64_t MemoryAvailable = 0;
  float CPUUsage = 0;
  float MemoryUsage = 0;
};

struct OstrelProcessFields {
  std::string GUID;
  std::string ParentGUID;
};

// A process group and its GUIDs written as one flat object.
struct OstrelExtendedProcessFields {
  std::unique_ptr<ProcessFields> Process;
  std::unique_ptr<OstrelProcessFields> Ostrel;
};

struct RepeatFields {
  int64_t Count = 0;
};

struct OstrelFields {
  std::unique_ptr<OstrelAgentFields> Agent;
  std::unique_ptr<OstrelHostFields> Host;
  std::unique_ptr<OstrelProcessFields> Process;
  std::unique_ptr<OstrelExtendedProcessFields> SourceProcess;
  std::unique_ptr<OstrelExtendedProcessFields> TargetProcess;
  std::unique_ptr<FileFields> SourceFile;
  std::unique_ptr<RepeatFields> Repeat;
};

}  // namespace ostrel::agent::event
