#include "agent/logstail/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "agent/config/config.h"

namespace ostrel::agent::logstail {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Plain YAML scalars arrive typed: an unquoted intake key of digits is a number here, yet a text
// for the user who wrote it.
std::optional<std::string> scalarText(const core::Value& v) {
  switch (v.kind()) {
    case core::Value::Kind::kString:
      return v.AsString();
    case core::Value::Kind::kInt:
      return std::to_string(v.AsInt());
    case core::Value::Kind::kUint:
      return std::to_string(v.AsUint());
    case core::Value::Kind::kDouble:
      return fmt::format("{}", v.AsDouble());
    case core::Value::Kind::kBool:
      return v.AsBool() ? "1" : "0";
    default:
      return std::nullopt;
  }
}

}  // namespace

core::Result<std::vector<FileEntry>> FileEntriesFromValue(const core::Value& value) {
  std::vector<FileEntry> entries;
  if (value.IsNull()) return entries;
  if (!value.IsList()) return core::Error::New("LogFiles must be a list of records");
  for (size_t i = 0; i < value.AsList().size(); ++i) {
    const core::Value& item = value.AsList()[i];
    if (!item.IsMap()) return core::Error::New("LogFiles must be a list of records");
    FileEntry entry;
    for (const auto& [name, member] : item.AsMap()) {
      const std::string key = lower(name);
      std::string* target = key == "filepath"    ? &entry.FilePath
                            : key == "intakekey" ? &entry.IntakeKey
                            : key == "encoding"  ? &entry.Encoding
                                                 : nullptr;
      if (!target || member.IsNull()) continue;
      auto text = scalarText(member);
      if (!text) {
        return core::Error::New(
            fmt::format("LogFiles entry {}: member {} must be a text", i, core::Quote(name)));
      }
      *target = std::move(*text);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

core::Result<std::vector<FileEntry>> FileEntriesFromConfig() {
  return FileEntriesFromValue(config::Get(config::kLogFiles));
}

event::pipeline::Config PipelineConfigFromConfig() {
  event::pipeline::Config c;
  c.FilePath = config::JoinPath(config::DataDirectory(), "events");
  c.IntakeBatchURL = config::GetIntakeBatchURL();
  c.MaxNumEvents = static_cast<int>(config::GetInt(config::kMaxNumEvents));
  c.FlushInterval = config::GetDuration(config::kFlushInterval);
  c.MaxDirSize = config::GetInt(config::kSpoolMaxDirSize);
  c.CleanerInterval = config::GetDuration(config::kSpoolCleanerInterval);
  return c;
}

}  // namespace ostrel::agent::logstail
