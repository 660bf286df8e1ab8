#include "etw-convert/convert.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "etw-convert/zip_reader.h"
#include "platform/etw/linux/json_lite.h"

namespace ostrel::tools::etwconvert {

namespace pe = platform::etw;
using core::Value;

namespace {

// Fields the forwarder adds to every record: transport, rendering and its own bookkeeping.
// "ERROR_EVT_UNRESOLVED" is the forwarder's marker for a message it could not render;
// "EventTypeOrignal" (sic) is where it moves its own event type when the event has an "EventType".
const std::set<std::string, std::less<>> kForwarderFields = {"Message",
                                                             "Category",
                                                             "Opcode",
                                                             "Severity",
                                                             "EventTime",
                                                             "EventReceivedTime",
                                                             "RecordNumber",
                                                             "Hostname",
                                                             "SourceModuleName",
                                                             "SourceModuleType",
                                                             "@version",
                                                             "host",
                                                             "port",
                                                             "tags",
                                                             "ERROR_EVT_UNRESOLVED",
                                                             "EventTypeOrignal"};
// Header facts, turned into header fields.
const std::set<std::string, std::less<>> kHeaderFields = {
    "SourceName",         "ProviderGuid", "EventID", "Version",    "Task",        "OpcodeValue",   "Keywords",
    "ExecutionProcessID", "ThreadID",     "Channel", "@timestamp", "TimeCreated", "SeverityValue", "Level"};
// The rendered account of the record. Only the forwarder that renders accounts (the one that also
// writes its module fields) adds these; elsewhere a field of that name is event data (the service
// control manager's 7045 has an "AccountName" property).
const std::set<std::string, std::less<>> kRenderedAccount = {"AccountName", "AccountType", "Domain",
                                                             "UserID"};
// The forwarder's event-type words; Sysmon's registry and pipe events have an "EventType"
// property of their own ("CreateKey", "SetValue", ...), which is kept.
const std::set<std::string, std::less<>> kForwarderEventTypes = {
    "INFO", "WARNING", "ERROR", "VERBOSE", "CRITICAL", "DEBUG", "AUDIT_SUCCESS", "AUDIT_FAILURE"};

// Providers whose records may lack "ProviderGuid" in the recordings.
struct KnownProvider {
  const char* name;
  const char* guid;
};
constexpr KnownProvider kKnownProviders[] = {
    {"Microsoft-Windows-Sysmon", "{5770385F-C22A-43E0-BF4C-06F5698FFBD9}"},
    {"Microsoft-Windows-Security-Auditing", "{54849625-5478-4994-A5BA-3E3B0328C30D}"},
    {"Microsoft-Windows-PowerShell", "{A0C1853B-5C40-4B15-8766-3CF1C58F985A}"},
    {"Microsoft-Windows-WMI-Activity", "{1418EF04-B0B4-4623-BF7E-D74AB47BBDAA}"},
    {"Microsoft-Windows-TaskScheduler", "{DE7B24EA-73C8-4A09-985D-5BDADCFA9017}"},
    {"Microsoft-Windows-Eventlog", "{FC65DDD8-D6EF-4962-83D5-6E5CFE9CE148}"},
    {"Service Control Manager", "{555908D1-A6D7-4695-8E1E-26931D2012F4}"},
};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An integer field that may be a JSON number or its decimal or "0x" hexadecimal text.
core::Result<uint64_t> integer(const Value& v, const std::string& key) {
  const core::Error err = core::Error::New("field " + core::Quote(key) + " is not an integer");
  if (v.IsInt()) return static_cast<uint64_t>(v.AsInt());  // negative keywords are 64-bit masks
  if (v.IsUint()) return v.AsUint();
  if (!v.IsString()) return err;
  std::string_view t = v.AsString();
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    t.remove_prefix(2);
    base = 16;
  }
  bool negative = base == 10 && !t.empty() && t[0] == '-';
  if (negative) t.remove_prefix(1);
  uint64_t n = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n, base);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return err;
  return negative ? ~n + 1 : n;
}

core::Result<uint64_t> bounded(const Value& v, const std::string& key, uint64_t max) {
  auto n = integer(v, key);
  if (!n.ok()) return n;
  if (*n > max) return core::Error::New("field " + core::Quote(key) + " is out of range");
  return n;
}

// "2020-10-19 03:30:46.416" (no zone) is read as UTC, as the forwarder wrote it.
core::Result<int64_t> timeStamp(std::string text) {
  if (text.size() >= 19 && text[10] == ' ') text[10] = 'T';
  if (!text.empty() && text.back() != 'Z' && text.back() != 'z' && text.find('+', 19) == std::string::npos &&
      text.find('-', 19) == std::string::npos) {
    text += 'Z';
  }
  return pe::ParseTimeStamp(text);
}

}  // namespace

core::Result<pe::ReplayEvent> ConvertRecord(const Value::Map& rec, const Options& options) {
  pe::ReplayEvent e;
  auto field = [&rec](std::string_view key) -> const Value* {
    auto it = rec.find(key);
    return it == rec.end() ? nullptr : &it->second;
  };
  auto setNumber = [&](std::string_view key, uint64_t max, auto& target) -> core::Error {
    const Value* v = field(key);
    if (v == nullptr) return {};
    auto n = bounded(*v, std::string(key), max);
    if (!n.ok()) return n.error();
    target = static_cast<std::remove_reference_t<decltype(target)>>(*n);
    return {};
  };

  const Value* source = field("SourceName");
  if (source == nullptr || !source->IsString()) return core::Error::New("record has no \"SourceName\"");
  e.providerName = source->AsString();
  if (const Value* g = field("ProviderGuid")) {
    if (!g->IsString()) return core::Error::New("field \"ProviderGuid\" is not a text");
    auto guid = pe::ParseGuidText(g->AsString());
    if (!guid.ok()) return guid.error();
    e.header.providerId = *guid;
  } else {
    for (const auto& p : kKnownProviders) {
      if (e.providerName == p.name) e.header.providerId = *pe::ParseGuidText(p.guid);
    }
  }
  if (auto err = setNumber("EventID", 0xFFFF, e.header.id)) return err;
  if (auto err = setNumber("Version", 0xFF, e.header.version)) return err;
  if (auto err = setNumber("Task", 0xFFFF, e.header.task)) return err;
  if (auto err = setNumber("OpcodeValue", 0xFF, e.header.opcode)) return err;
  if (auto err = setNumber("Keywords", UINT64_MAX, e.header.keyword)) return err;
  if (auto err = setNumber("ExecutionProcessID", 0xFFFFFFFF, e.header.processId)) return err;
  if (auto err = setNumber("ThreadID", 0xFFFFFFFF, e.header.threadId)) return err;
  if (field("Level") != nullptr) {
    // Present in the recordings without forwarder severities: the Windows level itself.
    if (auto err = setNumber("Level", 5, e.header.level)) return err;
  } else if (const Value* sev = field("SeverityValue")) {
    // The forwarder's scale: 1 debug, 2 info, 3 warning, 4 error, 5 critical.
    auto n = bounded(*sev, "SeverityValue", 5);
    if (!n.ok()) return n.error();
    static constexpr uint8_t kLevels[] = {0, 5, 4, 3, 2, 1};
    e.header.level = kLevels[*n];
  }
  if (const Value* ch = field("Channel"); ch != nullptr && ch->IsString()) {
    // Only the global channels have fixed numbers; provider channels are numbered per manifest.
    if (equalsIgnoreCase(ch->AsString(), "System")) e.header.channel = 8;
    if (equalsIgnoreCase(ch->AsString(), "Application")) e.header.channel = 9;
    if (equalsIgnoreCase(ch->AsString(), "Security")) e.header.channel = 10;
  }
  const Value* when = field("@timestamp");
  if (when == nullptr) when = field("TimeCreated");
  if (when == nullptr || !when->IsString())
    return core::Error::New("record has no \"@timestamp\" or \"TimeCreated\"");
  auto stamp = timeStamp(when->AsString());
  if (!stamp.ok()) return stamp.error();
  e.header.timeStamp = *stamp;

  const bool rendersAccounts = field("SourceModuleType") != nullptr;
  if (rendersAccounts) {
    if (const Value* user = field("UserID");
        user != nullptr && user->IsString() && pe::ParseSid(user->AsString()).ok()) {
      e.userSid = user->AsString();  // the record's user, which a live event carries as extended data
    }
  }
  for (const auto& [key, value] : rec) {
    if (kHeaderFields.count(key) || kForwarderFields.count(key)) continue;
    if (rendersAccounts && kRenderedAccount.count(key)) continue;
    if (key == "EventType" && value.IsString() && kForwarderEventTypes.count(value.AsString())) continue;
    switch (value.kind()) {
      case Value::Kind::kString:
        e.properties.insert_or_assign(key, value);
        break;
      case Value::Kind::kNull:
        e.properties.insert_or_assign(key, "");
        break;  // an empty value
      case Value::Kind::kBool:
        e.properties.insert_or_assign(key, value.AsBool() ? "true" : "false");
        break;
      case Value::Kind::kInt:
        e.properties.insert_or_assign(key, std::to_string(value.AsInt()));
        break;
      case Value::Kind::kUint:
        e.properties.insert_or_assign(key, std::to_string(value.AsUint()));
        break;
      default: {
        std::string text;
        pe::jsonlite::Append(text, value);
        if (value.IsDouble()) {
          e.properties.insert_or_assign(key, text);
        } else {
          e.properties.insert_or_assign(key, value);  // lists and maps keep their structure
        }
      }
    }
  }
  if (!options.session.empty()) {
    e.session = options.session;
  } else if (e.providerName == "Microsoft-Windows-Security-Auditing") {
    e.session = "Eventlog-Security";
  } else {
    e.session = "Generic.User.Tracing.Session";
  }
  return e;
}

core::Result<Converted> ConvertLines(std::string_view text, const Options& options, std::string_view origin) {
  Converted out;
  size_t lineNo = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
      ++out.skippedBlankLines;
      continue;
    }
    auto where = [&] { return std::string(origin) + ":" + std::to_string(lineNo) + ": "; };
    auto doc = pe::jsonlite::Parse(line);
    if (!doc.ok()) return core::Error::Wrap(where() + doc.error().Message(), doc.error());
    if (!doc->IsMap()) return core::Error::New(where() + "a record must be a JSON object");
    auto e = ConvertRecord(doc->AsMap(), options);
    if (!e.ok()) return core::Error::Wrap(where() + e.error().Message(), e.error());
    // Refuse here what replay would refuse, so a converted file always loads.
    auto encoded = pe::EncodeReplayEvent(*e);
    if (!encoded.ok()) return core::Error::Wrap(where() + encoded.error().Message(), encoded.error());
    out.events.push_back(std::move(*e));
  }
  return out;
}

core::Result<Converted> ConvertFile(const std::string& path, const Options& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Error::New("could not open " + core::Quote(path));
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string bytes = buf.str();
  if (bytes.size() >= 4 && bytes.compare(0, 4, "PK\x03\x04") == 0) {
    auto members = ReadZip(bytes);
    if (!members.ok()) return core::Error::Wrap(path + ": " + members.error().Message(), members.error());
    Converted all;
    for (const auto& m : *members) {
      auto c = ConvertLines(m.data, options, path + "/" + m.name);
      if (!c.ok()) return c.error();
      all.skippedBlankLines += c->skippedBlankLines;
      for (auto& e : c->events) all.events.push_back(std::move(e));
    }
    return all;
  }
  return ConvertLines(bytes, options, path);
}

}  // namespace ostrel::tools::etwconvert
