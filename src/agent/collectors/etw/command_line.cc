#include "agent/collectors/etw/command_line.h"

#include "etw/utf16.h"

namespace ostrel::agent::collectors::etw {

namespace {

bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Collects one argument's units, keeping only the first kMaxCommandLineArgUnits of them.
class ArgBuilder {
 public:
  void Push(char16_t c) {
    if (units_.size() < kMaxCommandLineArgUnits) units_.push_back(c);
  }
  void Push(char16_t c, size_t count) {
    for (size_t i = 0; i < count; ++i) Push(c);
  }
  void FlushTo(std::vector<std::string>& out) {
    std::string arg;
    ostrel::etw::AppendUtf8(arg, units_.data(), units_.size());
    out.push_back(std::move(arg));
    units_.clear();
  }

 private:
  std::u16string units_;
};

}  // namespace

std::vector<std::string> parseCommandLine(std::string_view text) {
  std::vector<std::string> args;
  if (text.empty()) return args;
  auto converted = ostrel::etw::ToUtf16(text);
  if (!converted) return args;
  const std::u16string& line = *converted;
  const size_t n = line.size();
  ArgBuilder arg;
  size_t i = 0;

  // The program name knows no escapes.
  if (line[0] == u'"') {
    for (i = 1; i < n && line[i] != u'"'; ++i) arg.Push(line[i]);
    if (i < n) ++i;  // the closing quote
  } else {
    for (; i < n && !isBlank(line[i]); ++i) arg.Push(line[i]);
  }
  arg.FlushTo(args);

  while (args.size() < kMaxCommandLineArgs) {
    while (i < n && isBlank(line[i])) ++i;
    if (i >= n) break;
    bool quoted = false;
    while (i < n && (quoted || !isBlank(line[i]))) {
      const char16_t c = line[i];
      if (c == u'\\') {
        size_t backslashes = 0;
        while (i < n && line[i] == u'\\') ++backslashes, ++i;
        if (i < n && line[i] == u'"') {
          arg.Push(u'\\', backslashes / 2);
          if (backslashes % 2 == 1) {
            arg.Push(u'"');
            ++i;
          }
          // With an even count the quote is handled as a plain quote on the next turn.
        } else {
          arg.Push(u'\\', backslashes);
        }
      } else if (c == u'"') {
        if (quoted && i + 1 < n && line[i + 1] == u'"') {
          arg.Push(u'"');
          quoted = false;
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.Push(c);
        ++i;
      }
    }
    arg.FlushTo(args);
  }
  return args;
}

}  // namespace ostrel::agent::collectors::etw
