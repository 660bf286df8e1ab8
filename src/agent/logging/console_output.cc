#include "agent/logging/console_output.h"

#include <fmt/format.h>

#include <ctime>
#include <optional>

#include "core/value.h"
#include "json/decoder.h"
#include "platform/local_time.h"
#include "platform/plain_file.h"

namespace ostrel::agent::logging {
namespace {

std::string_view levelTag(std::string_view level) {
  if (level == "trace") return "TRC";
  if (level == "debug") return "DBG";
  if (level == "info") return "INF";
  if (level == "warn") return "WRN";
  if (level == "error") return "ERR";
  if (level == "fatal") return "FTL";
  if (level == "panic") return "PNC";
  return "???";
}

// "2024-03-05T08:09:10.25Z" → local "2024-03-05T09:09:10+01:00"; unchanged when unparsable.
std::string localTime(const std::string& utc) {
  const std::optional<std::time_t> t = platform::ParseUtcSeconds(utc);
  if (!t) return utc;
  const std::tm local = platform::LocalTime(*t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  const long off = platform::UtcOffsetSeconds(local, *t);
  if (off == 0) return std::string(buf) + "Z";
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

void appendValue(std::string& out, const core::Value& v);

void appendText(std::string& out, const std::string& s) {
  if (s.empty() || s.find_first_of(" \t\n\r\"=") != std::string::npos) {
    out += core::Quote(s);
  } else {
    out += s;
  }
}

void appendValue(std::string& out, const core::Value& v) {
  switch (v.kind()) {
    case core::Value::Kind::kNull:
      out += "null";
      break;
    case core::Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      break;
    case core::Value::Kind::kInt:
      out += fmt::format("{}", v.AsInt());
      break;
    case core::Value::Kind::kUint:
      out += fmt::format("{}", v.AsUint());
      break;
    case core::Value::Kind::kDouble:
      out += fmt::format("{}", v.AsDouble());
      break;
    case core::Value::Kind::kString:
      appendText(out, v.AsString());
      break;
    case core::Value::Kind::kList: {
      out.push_back('[');
      for (size_t i = 0; i < v.AsList().size(); ++i) {
        if (i) out.push_back(' ');
        appendValue(out, v.AsList()[i]);
      }
      out.push_back(']');
      break;
    }
    case core::Value::Kind::kMap: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out.push_back(' ');
        first = false;
        out += k;
        out.push_back('=');
        appendValue(out, e);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string text(const core::Value* v) { return v && v->IsString() ? v->AsString() : std::string(); }

}  // namespace

ConsoleWriter::ConsoleWriter(std::function<void(std::string_view)> out) : out_(std::move(out)) {}

std::string ConsoleWriter::Format(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  core::Value v;
  if (json::Decode(line, v) || !v.IsMap()) return std::string(line) + "\n";
  std::string out = localTime(text(v.Find("time")));
  out.push_back(' ');
  out += levelTag(text(v.Find("level")));
  if (const std::string msg = text(v.Find("message")); !msg.empty()) {
    out.push_back(' ');
    out += msg;
  }
  for (const auto& [k, e] : v.AsMap()) {
    if (k == "time" || k == "level" || k == "message") continue;
    out.push_back(' ');
    out += k;
    out.push_back('=');
    appendValue(out, e);
  }
  out.push_back('\n');
  return out;
}

void ConsoleWriter::Write(log::Level, std::string_view line) {
  const std::string formatted = Format(line);
  std::lock_guard lock(mu_);
  if (out_) {
    out_(formatted);
    return;
  }
  platform::WriteStandardOutput(formatted);
}

}  // namespace ostrel::agent::logging
