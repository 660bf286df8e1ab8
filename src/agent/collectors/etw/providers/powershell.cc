#include "agent/collectors/etw/providers/powershell.h"

#include <array>
#include <string>
#include <string_view>

#include "agent/collectors/etw/provider.h"

namespace ostrel::agent::collectors::etw::providers {

namespace {

// The block PowerShell writes has these lines, in this order ("Severity = ...", "Host Name = ...",
// ...); another count is another format, whose lines mean something else.
constexpr size_t kContextLines = 16;
constexpr size_t kHostNameLine = 1;         // "Host Name = ConsoleHost"
constexpr size_t kHostApplicationLine = 4;  // "Host Application = C:\...\powershell.exe -c ..."
constexpr size_t kScriptNameLine = 10;      // "Script Name = C:\...\script.ps1"

constexpr std::string_view kNoBreakSpace = "\xC2\xA0";  // U+00A0 in UTF-8
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// Some PowerShell versions pad the block with no-break spaces, which would hide the " = "
// separators.
std::string withPlainSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i, kNoBreakSpace.size()) == kNoBreakSpace) {
      out.push_back(' ');
      i += kNoBreakSpace.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::string_view trimmed(std::string_view text) {
  const size_t start = text.find_first_not_of(kWhiteSpace);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kWhiteSpace) - start + 1);
}

// The value of a "Name = value" line; nothing when the line holds no separator or more than one
// (a value containing " = " cannot be told from its name).
bool valueOf(std::string_view line, std::string_view& value) {
  constexpr std::string_view kSeparator = " = ";
  const size_t sep = line.find(kSeparator);
  if (sep == std::string_view::npos) return false;
  if (line.find(kSeparator, sep + kSeparator.size()) != std::string_view::npos) return false;
  value = line.substr(sep + kSeparator.size());
  return true;
}

}  // namespace

void powershellFormatter(event::ECSEvent& record) {
  Properties& properties = record.Action->Properties;
  const auto context = properties.find("ContextInfo");
  if (context == properties.end() || !context->second.IsString()) return;
  const std::string plain = withPlainSpaces(context->second.AsString());
  std::string_view rest = trimmed(plain);

  std::array<std::string_view, kContextLines> lines;
  size_t count = 0;
  while (true) {
    const size_t end = rest.find("\r\n");
    if (count == kContextLines) return;  // more lines than the block has
    lines[count++] = rest.substr(0, end);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  if (count != kContextLines) return;

  std::string_view value;
  if (valueOf(lines[kHostNameLine], value)) properties.insert_or_assign("HostName", std::string(value));
  if (valueOf(lines[kHostApplicationLine], value)) {
    properties.insert_or_assign("HostApplication", std::string(value));
  }
  if (valueOf(lines[kScriptNameLine], value)) record.File->Path.assign(value);
}

}  // namespace ostrel::agent::collectors::etw::providers
