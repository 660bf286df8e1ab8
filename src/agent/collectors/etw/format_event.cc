#include "agent/collectors/etw/format_event.h"

#include <array>

#include "agent/collectors/etw/command_line.h"
#include "agent/collectors/etw/format_file.h"
#include "agent/collectors/etw/format_net.h"
#include "agent/utils/coerce.h"
#include "core/timefmt.h"
#include "etw/guid.h"

namespace ostrel::agent::collectors::etw {

namespace {

using core::Value;
using event::ECSEvent;
using ostrel::etw::EventHeader;

// ---- Property formatters ----

// What a formatter does with its property once its field is set.
enum class Kind {
  kMove,    // the property is deleted
  kCopy,    // the property stays
  kRename,  // the property's converted value moves to another name; no field
  kFlag,    // a field set from the property's value; the property stays
};

using Apply = void (*)(ECSEvent&, const Value&);

struct Formatter {
  std::string_view property;
  Kind kind;
  Apply apply;                  // null for renames
  std::string_view newName{};   // renames only
  bool renameAsNumber = false;  // renames only: the new value is an unsigned number, not a text
};

// AsString into the field's own storage: a pooled record then reuses it.
void setText(std::string& field, const Value& value) {
  if (value.IsString()) {
    const std::string& text = value.AsString();
    if (text == "-") {
      field.clear();
    } else {
      field.assign(text);
    }
    return;
  }
  field = utils::AsString(value);
}

std::string_view protocolName(std::string_view number) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kProtocols{{
      {"1", "icmp"},
      {"3", "ggp"},
      {"6", "tcp"},
      {"8", "egp"},
      {"12", "pup"},
      {"17", "udp"},
      {"20", "hmp"},
      {"27", "rdp"},
      {"46", "rsvp"},
      {"47", "pptp"},
      {"50", "esp-ipsec"},
      {"51", "ah-ipsec"},
      {"66", "rvd"},
      {"88", "igmp"},
      {"89", "ospf"},
  }};
  for (const auto& [num, name] : kProtocols) {
    if (num == number) return name;
  }
  return number;
}

// popProtocol: a known IP protocol number becomes its name, anything else stays as written.
void setTransport(ECSEvent& ev, const Value& value) {
  std::string& field = ev.Network->Transport;
  setText(field, value);
  const std::string_view name = protocolName(field);
  if (name.data() != field.data()) field.assign(name);
}

void setNetworkType(ECSEvent& ev, const Value& value) {
  if (!value.IsString()) return;
  if (value.AsString() == "true") {
    ev.Network->Type.assign("ipv6");
  } else if (value.AsString() == "false") {
    ev.Network->Type.assign("ipv4");
  }
}

#define OSTREL_TEXT(path) [](ECSEvent& ev, const Value& v) { setText(ev.path, v); }
#define OSTREL_INT(path) [](ECSEvent& ev, const Value& v) { ev.path = utils::AsInt(v); }
#define OSTREL_UINT(path) [](ECSEvent& ev, const Value& v) { ev.path = utils::AsUInt(v); }

constexpr std::array kFormatters = std::to_array<Formatter>({
    {"Message", Kind::kMove, OSTREL_TEXT(Event->Reason)},
    {"SourceAddress", Kind::kMove, OSTREL_TEXT(Source->IP)},
    {"SourceIp", Kind::kMove, OSTREL_TEXT(Source->IP)},
    {"SourcePort", Kind::kMove, OSTREL_INT(Source->Port)},
    {"SourceHostname", Kind::kMove, OSTREL_TEXT(Source->Domain)},
    {"DestAddress", Kind::kMove, OSTREL_TEXT(Destination->IP)},
    {"DestinationIp", Kind::kMove, OSTREL_TEXT(Destination->IP)},
    {"DestPort", Kind::kMove, OSTREL_INT(Destination->Port)},
    {"DestinationHostname", Kind::kMove, OSTREL_TEXT(Destination->Domain)},
    {"ProcessID", Kind::kMove, OSTREL_INT(Process->Pid)},
    {"PID", Kind::kMove, OSTREL_INT(Process->Pid)},
    {"ProcessId", Kind::kMove, OSTREL_INT(Process->Pid)},
    {"ThreadID", Kind::kMove, OSTREL_INT(Process->Thread->ID)},
    {"CommandLine", Kind::kMove, OSTREL_TEXT(Process->CommandLine)},
    {"CurrentDirectory", Kind::kMove, OSTREL_TEXT(Process->WorkingDirectory)},
    {"ParentId", Kind::kMove, OSTREL_INT(Process->Parent->Pid)},
    {"ParentProcessId", Kind::kMove, OSTREL_INT(Process->Parent->Pid)},
    {"ParentProcessName", Kind::kMove, OSTREL_TEXT(Process->Parent->Executable)},
    {"ParentCommandLine", Kind::kMove, OSTREL_TEXT(Process->Parent->CommandLine)},
    {"Protocol", Kind::kMove, setTransport},
    {"UserID", Kind::kMove, OSTREL_TEXT(User->ID)},
    {"UserSID", Kind::kMove, OSTREL_TEXT(User->ID)},
    {"Hostname", Kind::kMove, OSTREL_TEXT(Host->Hostname)},
    {"CreationUtcTime", Kind::kMove, OSTREL_TEXT(File->Created)},
    {"LocalName", Kind::kMove, OSTREL_TEXT(File->Path)},
    {"RemoteName", Kind::kMove, OSTREL_TEXT(URL->Original)},
    {"url", Kind::kMove, OSTREL_TEXT(URL->Original)},
    {"jobOwner", Kind::kMove, OSTREL_TEXT(File->Owner)},
    {"fileLength", Kind::kMove, OSTREL_UINT(File->Size)},
    {"SubjectUserName", Kind::kCopy, OSTREL_TEXT(User->Name)},
    {"SubjectDomainName", Kind::kCopy, OSTREL_TEXT(User->Domain)},
    {"SubjectUserSid", Kind::kCopy, OSTREL_TEXT(User->ID)},
    {"TargetUserName", Kind::kCopy, OSTREL_TEXT(User->Target->Name)},
    {"TargetDomainName", Kind::kCopy, OSTREL_TEXT(User->Target->Domain)},
    {"TargetUserSid", Kind::kCopy, OSTREL_TEXT(User->Target->ID)},
    {"TargetSid", Kind::kCopy, OSTREL_TEXT(User->Target->ID)},
    {"User", Kind::kCopy, OSTREL_TEXT(User->Name)},
    {"TargetObject", Kind::kCopy, OSTREL_TEXT(Registry->Path)},
    {"Details", Kind::kCopy, OSTREL_TEXT(Registry->Data->Strings)},
    {"TargetFilename", Kind::kCopy, OSTREL_TEXT(File->Path)},
    {"Image", Kind::kCopy, OSTREL_TEXT(Process->Executable)},
    {"ImageFileName", Kind::kCopy, OSTREL_TEXT(Process->Name)},
    {"NewProcessName", Kind::kCopy, OSTREL_TEXT(Process->Executable)},
    {"NewProcessId", Kind::kCopy, OSTREL_INT(Process->Pid)},
    {"ProcessName", Kind::kCopy, OSTREL_TEXT(Process->Executable)},
    {"ParentImage", Kind::kCopy, OSTREL_TEXT(Process->Parent->Executable)},
    {"DestinationPort", Kind::kCopy, OSTREL_INT(Destination->Port)},
    {"Requester", Kind::kCopy, OSTREL_TEXT(User->Name)},
    {"EventType", Kind::kRename, nullptr, "MessEventType"},
    {"Configuration", Kind::kRename, nullptr, "ConfigurationFile"},
    {"Threat Name", Kind::kRename, nullptr, "ThreatName"},
    {"Detection User", Kind::kRename, nullptr, "DetectionUser"},
    {"Process Name", Kind::kRename, nullptr, "ProcessName"},
    {"bytesTotal", Kind::kRename, nullptr, "BytesTotal", true},
    {"Error Code", Kind::kRename, nullptr, "ErrorCode"},
    {"Health Attestation Server", Kind::kRename, nullptr, "HealthAttestationServer"},
    {"Status Information", Kind::kRename, nullptr, "StatusInformation"},
    {"Sent UpdateServer", Kind::kRename, nullptr, "SentUpdateServer"},
    {"Service File Name", Kind::kRename, nullptr, "ServiceFileName"},
    {"SourceIsIpv6", Kind::kFlag, setNetworkType},
});

#undef OSTREL_TEXT
#undef OSTREL_INT
#undef OSTREL_UINT

constexpr size_t countRenames() {
  size_t n = 0;
  for (const Formatter& f : kFormatters) n += f.kind == Kind::kRename ? 1 : 0;
  return n;
}
// Property names are unique in a map, so one event holds at most this many renames.
constexpr size_t kRenames = countRenames();

constexpr size_t longestName() {
  size_t n = 0;
  for (const Formatter& f : kFormatters) n = f.property.size() > n ? f.property.size() : n;
  return n;
}

// Formatters by name length: a lookup compares a handful of names of the right length and needs no
// hashing (most properties of an event have no formatter, and most of those miss on the length).
class FormatterIndex {
 public:
  FormatterIndex() {
    for (const Formatter& f : kFormatters) {
      Bucket& b = buckets_[f.property.size()];
      b.entries[b.count++] = &f;
    }
  }
  const Formatter* Find(std::string_view name) const {
    if (name.size() >= buckets_.size()) return nullptr;
    const Bucket& b = buckets_[name.size()];
    for (size_t i = 0; i < b.count; ++i) {
      if (b.entries[i]->property == name) return b.entries[i];
    }
    return nullptr;
  }

 private:
  struct Bucket {
    std::array<const Formatter*, kFormatters.size()> entries{};
    size_t count = 0;
  };
  std::array<Bucket, longestName() + 1> buckets_{};
};

const Formatter* findFormatter(std::string_view property) {
  static const FormatterIndex index;
  return index.Find(property);
}

// One pass over the properties present at its start. Renamed entries are set aside and put back
// afterwards, so that the pass never visits a name it produced.
void applyPropertyFormatters(ECSEvent& ev, Properties& properties) {
  std::array<Properties::node_type, kRenames> renamed;
  size_t renamedCount = 0;
  for (auto it = properties.begin(); it != properties.end();) {
    const Value& value = it->second;
    if (value.IsNull() || (value.IsString() && value.AsString().empty())) {
      it = properties.erase(it);
      continue;
    }
    const Formatter* f = findFormatter(it->first);
    if (f == nullptr) {
      ++it;
      continue;
    }
    switch (f->kind) {
      case Kind::kMove:
        f->apply(ev, value);
        it = properties.erase(it);
        break;
      case Kind::kCopy:
      case Kind::kFlag:
        f->apply(ev, value);
        ++it;
        break;
      case Kind::kRename: {
        Value converted = f->renameAsNumber ? Value(utils::AsUInt(value)) : Value(utils::AsString(value));
        const auto next = std::next(it);
        auto node = properties.extract(it);
        node.key().assign(f->newName);
        node.mapped() = std::move(converted);
        renamed[renamedCount++] = std::move(node);
        it = next;
        break;
      }
    }
  }
  for (size_t i = 0; i < renamedCount; ++i) {
    auto result = properties.insert(std::move(renamed[i]));
    if (!result.inserted) result.position->second = std::move(result.node.mapped());
  }
}

// ---- Process details from the tracker ----

bool skipsProcessEnrichment(std::string_view provider) {
  return provider == "LsaSrv" || provider == "Microsoft-Windows-Security-Auditing" ||
         provider == "Microsoft-Windows-Sysmon" || provider == "Kernel-Process";
}

// For events that name no process: the process that ran the thread.
void setProcessFromThread(ECSEvent& ev, ProcessTracker& tracker, uint32_t threadID) {
  const auto pid = tracker.GetProcessIDOfThread(threadID);
  if (!pid) return;
  const auto info = tracker.GetProcessInfo(*pid, false);
  if (!info) return;
  event::ProcessFields& process = *ev.Process;
  process.CommandLine.assign(info->CommandLine);
  process.Pid = info->PID;
  process.Thread->ID = threadID;
  process.Executable.assign(info->Executable);
  ev.Ostrel->Process->GUID.assign(info->GUID);
}

void enrichProcessInfo(ECSEvent& ev, ProcessTracker& tracker, uint32_t threadID) {
  event::ProcessFields& process = *ev.Process;
  const auto info = tracker.GetProcessInfo(process.Pid, false);
  if (!info) return;
  process.Thread->ID = threadID;
  ev.Ostrel->Process->GUID.assign(info->GUID);
  if (process.CommandLine.empty()) process.CommandLine.assign(info->CommandLine);
  // A path the event gave is kept; a bare image name is not worth more than the tracked path.
  if (process.Executable.empty() || process.Executable.find('\\') == std::string::npos) {
    process.Executable.assign(info->Executable);
  }
}

// ---- Derived fields ----

void postProcessSourceAndDestination(ECSEvent& ev, const Properties& properties) {
  event::SourceDestFields& source = *ev.Source;
  if (source.IP.empty()) {
    const auto it = properties.find("IpAddress");
    if (it != properties.end() && it->second.IsString()) {
      if (auto ip = CanonicalIP(it->second.AsString())) source.IP = std::move(*ip);
    }
  }
  if (!source.IP.empty()) source.Address.assign(source.IP);
  event::SourceDestFields& destination = *ev.Destination;
  destination.Address.assign(destination.Domain.empty() ? destination.IP : destination.Domain);
}

void postProcessURL(ECSEvent& ev) {
  event::URLFields& url = *ev.URL;
  auto uri = ParseRequestURI(url.Original);
  if (!uri) return;
  url.Scheme = std::move(uri->Scheme);
  url.Path = std::move(uri->Path);
  if (const auto hostPort = SplitHostPort(uri->Host)) {
    url.Domain.assign(hostPort->Host);
    url.Port = utils::AsInt(Value(hostPort->Port));
  } else {
    url.Domain = std::move(uri->Host);
  }
  ev.Destination->Domain.assign(url.Domain);
}

void assignLower(std::string& field, std::string_view text) {
  field.assign(text);
  for (char& c : field) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

void postProcessHashes(ECSEvent& ev, Properties& properties) {
  auto hashes = properties.find("Hashes");
  if (hashes == properties.end()) {
    const auto hash = properties.find("Hash");
    if (hash == properties.end()) return;
    hashes = properties.emplace("Hashes", hash->second).first;
  }
  if (!hashes->second.IsString()) return;
  // Sysmon's image-load events (7) hash the loaded module, the others the process image.
  event::HashFields& target = ev.Event->Code == 7 ? *ev.DLL->Hash : *ev.Process->Hash;
  std::string_view rest = hashes->second.AsString();
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.find('=', eq + 1) == std::string_view::npos) {
      const std::string_view name = piece.substr(0, eq), value = piece.substr(eq + 1);
      if (name == "MD5") {
        assignLower(target.MD5, value);
      } else if (name == "SHA1") {
        assignLower(target.SHA1, value);
      } else if (name == "SHA256") {
        assignLower(target.SHA256, value);
      } else if (name == "IMPHASH") {
        assignLower(target.Imphash, value);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

bool isPathSeparator(char c) { return c == '\\' || c == '/'; }

// The last element of a Windows path; trailing separators are not an element.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && isPathSeparator(path.back())) path.remove_suffix(1);
  if (path.size() == 1 && isPathSeparator(path[0])) return path;
  const size_t sep = path.find_last_of("\\/");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

void postProcessProcess(event::ProcessFields& process) {
  if (!process.CommandLine.empty() && process.Args.empty())
    parseCommandLine(process.CommandLine, process.Args);
  if (process.Executable.empty() && !process.Args.empty()) process.Executable.assign(process.Args[0]);
  // A bare program name is not a path: the record's executable is always one.
  if (process.Executable.find('\\') == std::string::npos) process.Executable.clear();
  if (process.Executable.starts_with("\\??\\")) process.Executable.erase(0, 4);
  if (!process.Executable.empty() && process.Name.empty()) process.Name.assign(baseName(process.Executable));
}

void postProcessProcessGroup(event::ProcessFields* process) {
  if (process == nullptr) return;
  postProcessProcess(*process);
  if (process->Parent) postProcessProcess(*process->Parent);
}

void postProcessFile(event::FileFields& file) {
  if (!file.Path.empty()) {
    const std::string_view path = file.Path;
    const size_t sep = path.find_last_of("\\/");
    const size_t nameStart = sep == std::string_view::npos ? 0 : sep + 1;
    file.Directory.assign(path.substr(0, nameStart));
    const std::string_view name = path.substr(nameStart);
    file.Name.assign(name);
    const size_t dot = name.rfind('.');
    file.Extension.assign(dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1));
    file.DriveLetter.assign(DriveLetter(path));
  }
  if (!file.Created.empty()) RewriteFileTime(file.Created);
  if (!file.MTime.empty()) RewriteFileTime(file.MTime);
}

void postProcessRegistry(event::RegistryFields& registry) {
  const std::string_view path = registry.Path;
  const size_t first = path.find('\\');
  const size_t last = path.rfind('\\');
  if (first == std::string_view::npos || first == last) return;  // fewer than three parts
  registry.Hive.assign(path.substr(0, first));
  registry.Value.assign(path.substr(last + 1));
  registry.Key.assign(path.substr(first + 1, last - first - 1));
}

void setSizeInChar(int64_t& size, const std::string& text) {
  if (!text.empty()) size = static_cast<int64_t>(text.size());
}

bool looksLikeSID(std::string_view id) {
  return id.size() >= 4 && (id[0] == 'S' || id[0] == 's') && id[1] == '-' && id[2] == '1' && id[3] == '-';
}

void postProcessUser(ECSEvent& ev, Properties& properties) {
  event::UserFields& user = *ev.User;
  if (!user.ID.empty() && user.Name.empty() && !looksLikeSID(user.ID)) {
    user.Name.swap(user.ID);
    user.ID.clear();
  }
  if (!user.Name.empty()) {
    const size_t start = user.Name.find_first_not_of('\\');
    if (start != std::string::npos) {
      const size_t sep = user.Name.find('\\', start);
      if (sep != std::string::npos && user.Name.find('\\', sep + 1) == std::string::npos) {
        user.Domain.assign(user.Name, start, sep - start);
        user.Name.erase(0, sep + 1);
      }
    }
  }
  if (user.Domain.empty()) {
    const auto domain = properties.find("Domain");
    if (domain != properties.end()) {
      setText(user.Domain, domain->second);
      properties.erase(domain);
    }
  }
}

std::string keywordsText(uint64_t keywords) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[18];
  size_t pos = sizeof buf;
  do {
    buf[--pos] = kHex[keywords & 0xF];
    keywords >>= 4;
  } while (keywords != 0);
  buf[--pos] = 'x';
  buf[--pos] = '0';
  return std::string(buf + pos, sizeof buf - pos);
}

constexpr uint64_t kAuditSuccess = 0x20000000000000;  // keyword bit 53
constexpr uint64_t kAuditFailure = 0x10000000000000;  // keyword bit 52

}  // namespace

std::string_view SeverityName(uint8_t level) {
  static constexpr std::array<std::string_view, 6> kNames{"LOG_ALWAYS", "CRITICAL", "ERROR",
                                                          "WARNING",    "INFO",     "VERBOSE"};
  return level < kNames.size() ? kNames[level] : "UNKNOWN";
}

event::Event formatEvent(const Provider& provider, const ostrel::etw::Event& event, Properties properties,
                         ProcessTracker& tracker) {
  const EventHeader& header = event.Header;
  event::Event handle = event::Pool().Take();
  ECSEvent& ev = *handle;

  ev.Timestamp.clear();
  core::AppendEventTime(ev.Timestamp, header.TimeStamp);
  // Events of the classic kernel providers carry only an opcode.
  ev.Event->Code = header.ID != 0 ? header.ID : header.OpCode;
  const std::string& providerName = provider.GetName();
  ev.Event->Provider.assign(providerName);
  ev.Action->ID = header.ID;
  ev.Action->Properties = std::move(properties);

  applyPropertyFormatters(ev, ev.Action->Properties);
  provider.Format(ev);
  // A provider's formatter may have detached groups; the steps below assign into all of them.
  event::ensureShape(ev);

  if (!skipsProcessEnrichment(providerName)) {
    if (ev.Process->Pid == 0) {
      setProcessFromThread(ev, tracker, header.ThreadID);
    } else {
      enrichProcessInfo(ev, tracker, header.ThreadID);
    }
  }

  ev.Action->Name.assign(ev.Event->Action);
  ev.Action->ID = ev.Event->Code;

  Properties& props = ev.Action->Properties;
  postProcessSourceAndDestination(ev, props);
  postProcessURL(ev);
  postProcessHashes(ev, props);
  postProcessProcessGroup(ev.Process.get());
  for (auto* group : {ev.Ostrel->SourceProcess.get(), ev.Ostrel->TargetProcess.get()}) {
    if (group != nullptr) postProcessProcessGroup(group->Process.get());
  }
  postProcessFile(*ev.File);
  postProcessRegistry(*ev.Registry);

  setSizeInChar(ev.Destination->SizeInChar, ev.Destination->Domain);
  setSizeInChar(ev.Source->SizeInChar, ev.Source->Domain);
  setSizeInChar(ev.DNS->Question->SizeInChar, ev.DNS->Question->Name);

  postProcessUser(ev, props);

  props.insert_or_assign("ProviderGuid", ostrel::etw::GuidString(header.ProviderID));
  props.insert_or_assign("SourceName", providerName);
  props.insert_or_assign("Severity", SeverityName(header.Level));
  props.insert_or_assign("Keywords", keywordsText(header.Keyword));

  // After the property formatters, so this EventType is never renamed.
  if (ev.Event->Provider == "Microsoft-Windows-Security-Auditing") {
    if ((header.Keyword & kAuditSuccess) != 0) {
      props.insert_or_assign("EventType", "AUDIT_SUCCESS");
    } else if ((header.Keyword & kAuditFailure) != 0) {
      props.insert_or_assign("EventType", "AUDIT_FAILURE");
    }
  }
  return handle;
}

}  // namespace ostrel::agent::collectors::etw
