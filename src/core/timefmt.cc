#include "core/timefmt.h"

#include <cstdio>
#include <ctime>

namespace ostrel::core {
namespace {

// Civil date from days since 1970-01-01 (Howard Hinnant's algorithm): no locale, no time zone
// database, valid far beyond the agent's range.
void civil(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Writes "YYYY-MM-DDTHH:MM:SS" + optional trimmed fraction of `digits` digits + "Z".
void appendRfc3339(std::string& out, SystemTime t, int digits) {
  const int64_t ns = UnixNanos(t);
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civil(days, y, m, d);
  char buf[40];
  const auto yy = static_cast<unsigned>(y < 0 ? 0 : (y > 9999 ? 9999 : y));
  buf[0] = static_cast<char>('0' + yy / 1000);
  buf[1] = static_cast<char>('0' + yy / 100 % 10);
  buf[2] = static_cast<char>('0' + yy / 10 % 10);
  buf[3] = static_cast<char>('0' + yy % 10);
  buf[4] = '-';
  put2(buf + 5, m);
  buf[7] = '-';
  put2(buf + 8, d);
  buf[10] = 'T';
  put2(buf + 11, static_cast<unsigned>(sod / 3600));
  buf[13] = ':';
  put2(buf + 14, static_cast<unsigned>(sod / 60 % 60));
  buf[16] = ':';
  put2(buf + 17, static_cast<unsigned>(sod % 60));
  size_t n = 19;
  if (digits < 9) {
    for (int i = digits; i < 9; ++i) frac /= 10;
  }
  if (frac != 0) {
    buf[n++] = '.';
    char tmp[9];
    for (int i = digits - 1; i >= 0; --i) {
      tmp[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int last = digits;
    while (last > 0 && tmp[last - 1] == '0') --last;
    for (int i = 0; i < last; ++i) buf[n++] = tmp[i];
  }
  buf[n++] = 'Z';
  out.append(buf, n);
}

}  // namespace

int64_t UnixNanos(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void AppendEventTime(std::string& out, SystemTime t) { appendRfc3339(out, t, 9); }

std::string FormatEventTime(SystemTime t) {
  std::string s;
  appendRfc3339(s, t, 9);
  return s;
}

std::string FormatLogTime(SystemTime t) {
  std::string s;
  appendRfc3339(s, t, 3);
  return s;
}

std::string FormatUnixNanos(SystemTime t) { return std::to_string(UnixNanos(t)); }

}  // namespace ostrel::core
