#include "agent/collectors/etw/command_line.h"

#include <cstdint>
#include <cstring>

#include "etw/utf16.h"

namespace ostrel::agent::collectors::etw {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one (the byte then stands for
// U+FFFD, as the conversion to UTF-16 would make it).
// An invalid sequence is the only one decoding advances by a single byte.
size_t sequenceLength(std::string_view s, size_t i) {
  size_t next = i;
  ostrel::etw::DecodeUtf8(s, next);
  return next - i > 1 ? next - i : 0;
}

// One argument being written, with its length in UTF-16 units for the cut.
class Arg {
 public:
  explicit Arg(std::string& out) : out_(out) {}

  void Ascii(char c, size_t count = 1) {
    for (; count > 0 && units_ < kMaxCommandLineArgUnits; --count, ++units_) out_.push_back(c);
  }
  // The character of `len` bytes at `s` (len 0: an invalid byte, written as U+FFFD).
  void Char(const char* s, size_t len) {
    if (units_ >= kMaxCommandLineArgUnits) return;
    if (len == 0) {
      out_.append(kReplacement);
      ++units_;
    } else if (len < 4) {
      out_.append(s, len);
      ++units_;
    } else if (units_ + 2 <= kMaxCommandLineArgUnits) {
      out_.append(s, len);
      units_ += 2;
    } else {
      // Only the high surrogate fits: alone it converts to U+FFFD.
      out_.append(kReplacement);
      ++units_;
    }
  }

 private:
  std::string& out_;
  size_t units_ = 0;
};

// Copies the character at line[i] into `arg` and advances i past it.
void copyChar(std::string_view line, size_t& i, Arg& arg) {
  if (static_cast<uint8_t>(line[i]) < 0x80) {
    arg.Ascii(line[i]);
    ++i;
    return;
  }
  const size_t len = sequenceLength(line, i);
  arg.Char(line.data() + i, len);
  i += len == 0 ? 1 : len;
}

// `next()` gives an empty string to write the next argument into.
template <class Next>
void split(std::string_view line, size_t maxArgs, Next&& next) {
  if (line.empty() || line.find('\0') != std::string_view::npos || maxArgs == 0) return;
  const size_t n = line.size();
  size_t i = 0;
  size_t count = 1;
  {
    // The program name knows no escapes.
    Arg arg(next());
    if (line[0] == '"') {
      for (i = 1; i < n && line[i] != '"';) copyChar(line, i, arg);
      if (i < n) ++i;  // the closing quote
    } else {
      while (i < n && !isBlank(line[i])) copyChar(line, i, arg);
    }
  }
  while (count < maxArgs) {
    while (i < n && isBlank(line[i])) ++i;
    if (i >= n) break;
    Arg arg(next());
    ++count;
    bool quoted = false;
    while (i < n && (quoted || !isBlank(line[i]))) {
      const char c = line[i];
      if (c == '\\') {
        size_t backslashes = 0;
        while (i < n && line[i] == '\\') ++backslashes, ++i;
        if (i < n && line[i] == '"') {
          arg.Ascii('\\', backslashes / 2);
          if (backslashes % 2 == 1) {
            arg.Ascii('"');
            ++i;
          }
          // With an even count the quote is read as a plain quote on the next turn.
        } else {
          arg.Ascii('\\', backslashes);
        }
      } else if (c == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg.Ascii('"');
          quoted = false;
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        copyChar(line, i, arg);
      }
    }
  }
}

}  // namespace

std::vector<std::string> parseCommandLine(std::string_view text) {
  std::vector<std::string> args;
  split(text, kMaxCommandLineArgs, [&args]() -> std::string& { return args.emplace_back(); });
  return args;
}

void parseCommandLine(std::string_view text, event::TextList& args) {
  args.clear();
  split(text, kMaxCommandLineArgs, [&args]() -> std::string& {
    args.push_back({});  // assigns into a kept slot: its storage stays
    return args[args.size() - 1];
  });
}

}  // namespace ostrel::agent::collectors::etw
