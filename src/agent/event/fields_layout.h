#pragma once
// The JSON layout of the event record: for every group, its members in declaration order with
// their keys. Every member is omitted when empty except ostrel.agent.cpu_usage; the two halves of
// OstrelExtendedProcessFields are written flat into one object.

#include <string_view>

#include "agent/event/fields.h"
#include "agent/event/record.h"
#include "json/json.h"

namespace ostrel::json {

template <>
struct Record<agent::event::ErrorFields> {
  using T = agent::event::ErrorFields;
  static constexpr std::string_view kName = "event.ErrorFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::Code, "code">(),       Field<&T::ID, "id">(),
      Field<&T::Message, "message">(), Field<&T::StackTrace, "stack_trace">(),
      Field<&T::Type, "type">(),
  };
};

template <>
struct Record<agent::event::GroupFields> {
  using T = agent::event::GroupFields;
  static constexpr std::string_view kName = "event.GroupFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::ID, "id">(),
      Field<&T::Name, "name">(),
      Field<&T::Domain, "domain">(),
  };
};

template <>
struct Record<agent::event::UserFields> {
  using T = agent::event::UserFields;
  static constexpr std::string_view kName = "event.UserFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::Effective, "effective">(), Field<&T::Changes, "changes">(), Field<&T::Target, "target">(),
      Field<&T::Group, "group">(),         Field<&T::ID, "id">(),           Field<&T::Name, "name">(),
      Field<&T::Domain, "domain">(),
  };
};

template <>
struct Record<agent::event::HashFields> {
  using T = agent::event::HashFields;
  static constexpr std::string_view kName = "event.HashFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::MD5, "md5">(),
      Field<&T::SHA1, "sha1">(),
      Field<&T::SHA256, "sha256">(),
      Field<&T::Imphash, "imphash">(),
  };
};

template <>
struct Record<agent::event::FileFields> {
  using T = agent::event::FileFields;
  static constexpr std::string_view kName = "event.FileFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::Hash, "hash">(),
      Field<&T::Device, "device">(),
      Field<&T::Inode, "inode">(),
      Field<&T::Name, "name">(),
      Field<&T::Owner, "owner">(),
      Field<&T::Group, "group">(),
      Field<&T::MTime, "mtime">(),
      Field<&T::Directory, "directory">(),
      Field<&T::DriveLetter, "drive_letter">(),
      Field<&T::Path, "path">(),
      Field<&T::Mode, "mode">(),
      Field<&T::Extension, "extension">(),
      Field<&T::Accessed, "accessed">(),
      Field<&T::Created, "created">(),
      Field<&T::Ctime, "ctime">(),
      Field<&T::Type, "type">(),
      Field<&T::GID, "gid">(),
      Field<&T::UID, "uid">(),
      Field<&T::Size, "size">(),
  };
};

template <>
struct Record<agent::event::ActionFields> {
  using T = agent::event::ActionFields;
  static constexpr std::string_view kName = "event.ActionFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::Properties, "properties">(),
      Field<&T::Outcome, "outcome">(),
      Field<&T::ID, "id">(),
      Field<&T::Name, "name">(),
  };
};

template <>
struct Record<agent::event::SourceDestFields> {
  using T = agent::event::SourceDestFields;
  static constexpr std::string_view kName = "event.SourceDestFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::Address, "address">(), Field<&T::Domain, "domain">(),           Field<&T::IP, "ip">(),
      Field<&T::Port, "port">(),       Field<&T::SizeInChar, "size_in_char">(),
  };
};

template <>
struct Record<agent::event::DLLFields> {
  using T = agent::event::DLLFields;
  static constexpr std::string_view kName = "event.DLLFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::Hash, "hash">(),
      Field<&T::Name, "name">(),
      Field<&T::Path, "path">(),
  };
};

template <>
struct Record<agent::event::DNSAnswerFields> {
  using T = agent::event::DNSAnswerFields;
  static constexpr std::string_view kName = "event.DNSAnswerFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::Data, "data">(),
      Field<&T::Name, "name">(),
      Field<&T::Type, "type">(),
      Field<&T::TTL, "ttl">(),
  };
};

template <>
struct Record<agent::event::DNSQuestionFields> {
  using T = agent::event::DNSQuestionFields;
  static constexpr std::string_view kName = "event.DNSQuestionFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::Name, "name">(),
      Field<&T::Type, "type">(),
      Field<&T::RegisteredDomain, "registered_domain">(),
      Field<&T::Subdomain, "subdomain">(),
      Field<&T::TopLevelDomain, "top_level_domain">(),
      Field<&T::SizeInChar, "size_in_char">(),
      Field<&T::Class, "class">(),
  };
};

template <>
struct Record<agent::event::DNSFields> {
  using T = agent::event::DNSFields;
  static constexpr std::string_view kName = "event.DNSFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::Answers, "answers">(),
      Field<&T::Question, "question">(),
      Field<&T::ResponseCode, "response_code">(),
      Field<&T::Type, "type">(),
      Field<&T::ResolvedIP, "resolved_ip">(),
      Field<&T::HeaderFlags, "header_flags">(),
      Field<&T::OpCode, "op_code">(),
      Field<&T::ID, "id">(),
  };
};

template <>
struct Record<agent::event::EventFields> {
  using T = agent::event::EventFields;
  static constexpr std::string_view kName = "event.EventFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::Action, "action">(),   Field<&T::Kind, "kind">(),     Field<&T::Provider, "provider">(),
      Field<&T::Outcome, "outcome">(), Field<&T::Reason, "reason">(), Field<&T::Category, "category">(),
      Field<&T::Type, "type">(),       Field<&T::Code, "code">(),     Field<&T::Start, "start">(),
      Field<&T::End, "end">(),
  };
};

template <>
struct Record<agent::event::URLFields> {
  using T = agent::event::URLFields;
  static constexpr std::string_view kName = "event.URLFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::Full, "full">(), Field<&T::Domain, "domain">(), Field<&T::Original, "original">(),
      Field<&T::Path, "path">(), Field<&T::Scheme, "scheme">(), Field<&T::Port, "port">(),
  };
};

template <>
struct Record<agent::event::AgentFields> {
  using T = agent::event::AgentFields;
  static constexpr std::string_view kName = "event.AgentFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::ID, "id">(),
      Field<&T::Version, "version">(),
  };
};

template <>
struct Record<agent::event::LogFileFields> {
  using T = agent::event::LogFileFields;
  static constexpr std::string_view kName = "event.LogFileFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::Path, "path">(),
  };
};

template <>
struct Record<agent::event::LogOriginFileFields> {
  using T = agent::event::LogOriginFileFields;
  static constexpr std::string_view kName = "event.LogOriginFileFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::Name, "name">(),
      Field<&T::Function, "function">(),
      Field<&T::Line, "line">(),
  };
};

template <>
struct Record<agent::event::LogOriginFields> {
  using T = agent::event::LogOriginFields;
  static constexpr std::string_view kName = "event.LogOriginFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::File, "file">(),
  };
};

template <>
struct Record<agent::event::LogFields> {
  using T = agent::event::LogFields;
  static constexpr std::string_view kName = "event.LogFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::File, "file">(),
      Field<&T::Origin, "origin">(),
      Field<&T::Level, "level">(),
      Field<&T::Logger, "logger">(),
  };
};

template <>
struct Record<agent::event::OSFields> {
  using T = agent::event::OSFields;
  static constexpr std::string_view kName = "event.OSFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::Family, "family">(),   Field<&T::Full, "full">(),         Field<&T::Kernel, "kernel">(),
      Field<&T::Name, "name">(),       Field<&T::Platform, "platform">(), Field<&T::Type, "type">(),
      Field<&T::Version, "version">(),
  };
};

template <>
struct Record<agent::event::HostFields> {
  using T = agent::event::HostFields;
  static constexpr std::string_view kName = "event.HostFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::Os, "os">(), Field<&T::Hostname, "hostname">(),         Field<&T::Uptime, "uptime">(),
      Field<&T::IP, "ip">(), Field<&T::Architecture, "architecture">(),
  };
};

template <>
struct Record<agent::event::NetworkFields> {
  using T = agent::event::NetworkFields;
  static constexpr std::string_view kName = "event.NetworkFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::Transport, "transport">(),
      Field<&T::Type, "type">(),
      Field<&T::Direction, "direction">(),
  };
};

template <>
struct Record<agent::event::ThreadFields> {
  using T = agent::event::ThreadFields;
  static constexpr std::string_view kName = "event.ThreadFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::Name, "name">(),
      Field<&T::ID, "id">(),
  };
};

template <>
struct Record<agent::event::ProcessFields> {
  using T = agent::event::ProcessFields;
  static constexpr std::string_view kName = "event.ProcessFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::Hash, "hash">(),
      Field<&T::Parent, "parent">(),
      Field<&T::Thread, "thread">(),
      Field<&T::CommandLine, "command_line">(),
      Field<&T::Executable, "executable">(),
      Field<&T::Name, "name">(),
      Field<&T::WorkingDirectory, "working_directory">(),
      Field<&T::Args, "args">(),
      Field<&T::ArgsCount, "args_count">(),
      Field<&T::Pid, "pid">(),
      Field<&T::Start, "start">(),
  };
};

template <>
struct Record<agent::event::RegistryDataFields> {
  using T = agent::event::RegistryDataFields;
  static constexpr std::string_view kName = "event.RegistryDataFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::Strings, "strings">(),
      Field<&T::Type, "type">(),
  };
};

template <>
struct Record<agent::event::RegistryFields> {
  using T = agent::event::RegistryFields;
  static constexpr std::string_view kName = "event.RegistryFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::Data, "data">(), Field<&T::Hive, "hive">(),   Field<&T::Key, "key">(),
      Field<&T::Path, "path">(), Field<&T::Value, "value">(),
  };
};

template <>
struct Record<agent::event::OstrelAgentFields> {
  using T = agent::event::OstrelAgentFields;
  static constexpr std::string_view kName = "event.OstrelAgentFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::CPUUsage, "cpu_usage", kAlways>(),
      Field<&T::MemoryUsage, "memory_usage">(),
      Field<&T::Uptime, "uptime">(),
      Field<&T::HeapSize, "heap_size">(),
      Field<&T::StackSize, "stack_size">(),
      Field<&T::BatchesDropped, "batches_dropped">(),
      Field<&T::SpoolFilesDeleted, "spool_files_deleted">(),
      Field<&T::SpoolEventsDeleted, "spool_events_deleted">(),
      Field<&T::EventsLost, "events_lost">(),
      Field<&T::LogLinesCut, "log_lines_cut">(),
      Field<&T::LogBytesSkipped, "log_bytes_skipped">(),
  };
};

template <>
struct Record<agent::event::OstrelHostFields> {
  using T = agent::event::OstrelHostFields;
  static constexpr std::string_view kName = "event.OstrelHostFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::MemoryTotal, "memory_total">(),
      Field<&T::MemoryAvailable, "memory_available">(),
      Field<&T::CPUUsage, "cpu_usage">(),
      Field<&T::MemoryUsage, "memory_usage">(),
  };
};

template <>
struct Record<agent::event::OstrelProcessFields> {
  using T = agent::event::OstrelProcessFields;
  static constexpr std::string_view kName = "event.OstrelProcessFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::GUID, "guid">(),
      Field<&T::ParentGUID, "parent_guid">(),
  };
};

template <>
struct Record<agent::event::OstrelExtendedProcessFields> {
  using T = agent::event::OstrelExtendedProcessFields;
  static constexpr std::string_view kName = "event.OstrelExtendedProcessFields";
  static constexpr FieldDesc kFields[] = {
      Embedded<&T::Process>(),
      Embedded<&T::Ostrel>(),
  };
};

template <>
struct Record<agent::event::RepeatFields> {
  using T = agent::event::RepeatFields;
  static constexpr std::string_view kName = "event.RepeatFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::Count, "count">(),
  };
};

template <>
struct Record<agent::event::OstrelFields> {
  using T = agent::event::OstrelFields;
  static constexpr std::string_view kName = "event.OstrelFields";
  static constexpr FieldDesc kFields[] = {
      Field<&T::Agent, "agent">(),
      Field<&T::Host, "host">(),
      Field<&T::Process, "process">(),
      Field<&T::SourceProcess, "source_process">(),
      Field<&T::TargetProcess, "target_process">(),
      Field<&T::SourceFile, "source_file">(),
      Field<&T::Repeat, "repeat">(),
  };
};

template <>
struct Record<agent::event::ECSEvent> {
  using T = agent::event::ECSEvent;
  static constexpr std::string_view kName = "event.ECSEvent";
  static constexpr FieldDesc kFields[] = {
      Field<&T::Error, "error">(),
      Field<&T::User, "user">(),
      Field<&T::File, "file">(),
      Field<&T::Action, "action">(),
      Field<&T::Destination, "destination">(),
      Field<&T::DLL, "dll">(),
      Field<&T::DNS, "dns">(),
      Field<&T::Event, "event">(),
      Field<&T::URL, "url">(),
      Field<&T::Agent, "agent">(),
      Field<&T::Log, "log">(),
      Field<&T::Host, "host">(),
      Field<&T::Network, "network">(),
      Field<&T::Process, "process">(),
      Field<&T::Registry, "registry">(),
      Field<&T::Ostrel, "ostrel">(),
      Field<&T::Source, "source">(),
      Field<&T::Timestamp, "@timestamp">(),
      Field<&T::Tags, "tags">(),
  };
};

}  // namespace ostrel::json
