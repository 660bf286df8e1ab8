// Command lines as the Windows service manager stores them: every binding reads and writes them,
// so the rules live in one portable file.

#include <string>
#include <vector>

#include "platform/service_manager.h"

namespace ostrel::platform {

std::string QuoteWindowsArgument(const std::string& argument) {
  if (argument.empty()) return "\"\"";
  bool hasBlank = false;
  bool hasSpecial = false;
  for (char c : argument) {
    if (c == ' ' || c == '\t') hasBlank = true;
    if (c == '"' || c == '\\') hasSpecial = true;
  }
  if (!hasBlank && !hasSpecial) return argument;
  if (!hasSpecial) return "\"" + argument + "\"";
  std::string out;
  if (hasBlank) out.push_back('"');
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // The reader halves a run of backslashes that precedes a quote, so the run is doubled and
      // the quote itself escaped.
      out.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out.push_back(c);
  }
  if (hasBlank) {
    out.append(backslashes, '\\');
    out.push_back('"');
  }
  return out;
}

std::vector<std::string> SplitWindowsCommandLine(const std::string& commandLine) {
  std::vector<std::string> args;
  std::string current;
  bool inArgument = false;
  bool quoted = false;
  size_t i = 0;
  while (i < commandLine.size()) {
    const char c = commandLine[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (inArgument) args.push_back(std::move(current));
      current.clear();
      inArgument = false;
      ++i;
      continue;
    }
    inArgument = true;
    if (c == '\\') {
      size_t run = 0;
      while (i < commandLine.size() && commandLine[i] == '\\') ++run, ++i;
      if (i < commandLine.size() && commandLine[i] == '"') {
        current.append(run / 2, '\\');
        if (run % 2 == 1) {
          current.push_back('"');
          ++i;
        }
      } else {
        current.append(run, '\\');
      }
      continue;
    }
    if (c == '"') {
      // Inside quotes, a doubled quote stands for one quote and keeps the quoting on.
      if (quoted && i + 1 < commandLine.size() && commandLine[i + 1] == '"') {
        current.push_back('"');
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    current.push_back(c);
    ++i;
  }
  if (inArgument) args.push_back(std::move(current));
  return args;
}

}  // namespace ostrel::platform
