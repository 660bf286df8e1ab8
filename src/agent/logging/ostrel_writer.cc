#include "agent/logging/ostrel_writer.h"

#include <exception>
#include <string>

#include "agent/logging/outputs.h"
#include "json/decoder.h"
#include "json/json.h"

namespace ostrel::agent::logging {
namespace {

thread_local bool tInsideWrite = false;

const core::Error& errPush() {
  static const core::Error kErr = core::Error::New("Impossible to push agent log to OSTREL");
  return kErr;
}

// Moves a string field out of `fields` into `dst`; other kinds stay in the fields.
void takeString(core::Value::Map& fields, std::string_view key, std::string& dst) {
  auto it = fields.find(key);
  if (it == fields.end() || !it->second.IsString()) return;
  dst = std::move(it->second.AsString());
  fields.erase(it);
}

bool parseDecimal(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = neg ? -v : v;
  return true;
}

void parseCaller(core::Value::Map& fields, event::ECSEvent& ev) {
  auto it = fields.find("caller");
  if (it == fields.end() || !it->second.IsString()) return;
  const std::string caller = std::move(it->second.AsString());
  fields.erase(it);
  // A caller without a colon is all path.
  const size_t colon = caller.rfind(':');
  const std::string path = colon == std::string::npos ? caller : caller.substr(0, colon);
  ev.Log->File->Path = path;
  int64_t line = 0;
  if (colon != std::string::npos && parseDecimal(std::string_view(caller).substr(colon + 1), line)) {
    ev.Log->Origin->File->Line = line;
  }
  const size_t backslash = path.rfind('\\');
  ev.Log->Origin->File->Name = backslash == std::string::npos ? path : path.substr(backslash + 1);
}

void parseDebugAttributes(core::Value::Map& fields, event::ECSEvent& ev) {
  parseCaller(fields, ev);
  auto it = fields.find("stack");
  if (it == fields.end()) return;
  auto text = json::JSONMarshal(it->second);
  if (!text.ok()) return;  // the stack stays among the properties
  ev.Error->StackTrace = std::move(*text);
  fields.erase(it);
}

}  // namespace

event::Event logToECS(core::Value::Map fields) {
  event::Event ev = event::Pool().Take();
  ev->Log->Logger = "OSTREL-Endpoint";
  ev->Event->Provider = "OSTREL-Endpoint";
  ev->Event->Kind = "event";
  ev->Event->Category = {"host"};
  takeString(fields, "message", ev->Event->Reason);
  takeString(fields, "level", ev->Log->Level);
  takeString(fields, "time", ev->Timestamp);
  takeString(fields, "error", ev->Error->Message);
  parseDebugAttributes(fields, *ev);
  ev->Action->Properties = std::move(fields);
  return ev;
}

OstrelWriter::OstrelWriter(std::shared_ptr<RawEventChannel> events) : events_(std::move(events)) {}

WriteResult OstrelWriter::Write(std::string_view line) {
  if (tInsideWrite) return {line.size(), {}};
  tInsideWrite = true;
  struct Reset {
    ~Reset() { tInsideWrite = false; }
  } reset;
  try {
    core::Value v;
    if (core::Error err = json::Decode(line, v)) return {0, err};
    if (!v.IsMap()) return {line.size(), {}};
    auto raw = logToECS(std::move(v.AsMap())).ToRawEvent();
    if (raw.ok() && !stopped_.load()) {
      if (!events_ || events_->Send(std::move(*raw)) != core::SendStatus::kOk) return {0, errPush()};
    }
    return {line.size(), {}};
  } catch (...) {
    return {0, errPush()};
  }
}

WriteResult OstrelWriter::WriteLevel(log::Level level, std::string_view line) {
  if (level == log::Level::kTrace || level == log::Level::kDebug) return {line.size(), {}};
  return Write(line);
}

void OstrelWriter::Write(log::Level level, std::string_view line) { (void)WriteLevel(level, line); }

void OstrelWriter::Stop() { stopped_.store(true); }

std::shared_ptr<OstrelWriter> RegisterOstrelWriter(std::shared_ptr<RawEventChannel> events) {
  auto writer = std::make_shared<OstrelWriter>(std::move(events));
  AddOutput(writer);
  return writer;
}

}  // namespace ostrel::agent::logging
