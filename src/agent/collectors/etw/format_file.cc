#include "agent/collectors/etw/format_file.h"

#include <chrono>

namespace ostrel::agent::collectors::etw {

namespace {

bool isSlash(char c) { return c == '\\' || c == '/'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDriveSpec(std::string_view s) { return s.size() == 2 && isLetter(s[0]) && s[1] == ':'; }

// The next path element starting at `pos`, and the position just past its end.
std::string_view element(std::string_view path, size_t pos, size_t& end) {
  end = pos;
  while (end < path.size() && !isSlash(path[end])) ++end;
  return path.substr(pos, end - pos);
}

bool equalsUpper(std::string_view s, std::string_view upper) {
  if (s.size() != upper.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i] >= 'a' && s[i] <= 'z' ? static_cast<char>(s[i] - 'a' + 'A') : s[i];
    if (c != upper[i]) return false;
  }
  return true;
}

// Reads `count` digits at text[pos]; false unless they are all digits.
bool digits(std::string_view text, size_t pos, size_t count, int& value) {
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string_view DriveLetter(std::string_view path) {
  if (path.size() >= 2 && isLetter(path[0]) && path[1] == ':') return path.substr(0, 1);
  if (path.size() >= 6 && path.substr(0, 4) == "\\??\\" && isLetter(path[4]) && path[5] == ':') {
    return path.substr(4, 1);
  }
  if (path.size() < 3 || !isSlash(path[0]) || !isSlash(path[1])) return {};
  size_t end1 = 0, end2 = 0;
  const std::string_view first = element(path, 2, end1);
  if (first.empty() || end1 >= path.size()) return {};
  const std::string_view second = element(path, end1 + 1, end2);
  if (second.empty()) return {};
  if (first != "." && first != "?") return path.substr(0, end2);  // \\server\share
  if (isDriveSpec(second)) return second.substr(0, 1);
  if (equalsUpper(second, "UNC")) {
    size_t end3 = 0, end4 = 0;
    if (end2 >= path.size() || element(path, end2 + 1, end3).empty() || end3 >= path.size() ||
        element(path, end3 + 1, end4).empty()) {
      return {};
    }
    return path.substr(0, end4);
  }
  std::string_view device = path.substr(0, end2);
  if (device.back() == ':') device.remove_suffix(1);
  return device;
}

bool RewriteFileTime(std::string& text) {
  // 2024-03-05 08:09:10.250
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd.ddd";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] != 'd' && text[i] != kShape[i]) return false;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
      !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) || !digits(text, 17, 2, second) ||
      !digits(text, 20, 3, millis)) {
    return false;
  }
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return false;
  // Same digits in the event time form: "T" between date and time, the fraction without its
  // trailing zeros (none when zero), "Z".
  text[10] = 'T';
  size_t keep = 23;
  while (keep > 19 && text[keep - 1] == '0') --keep;
  if (keep == 20) keep = 19;  // only the dot is left
  text.resize(keep);
  text.push_back('Z');
  return true;
}

}  // namespace ostrel::agent::collectors::etw
