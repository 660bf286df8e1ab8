#include "agent/logging/file_output.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/errorf.h"

namespace ostrel::agent::logging {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kBackupTimeFormat = "YYYY-MM-DDTHH-MM-SS.mmm";

core::Error errnoError(std::string_view op, const std::string& path, int err) {
  return core::Error::New(fmt::format("{} {}: {}", op, path, platform::SystemErrorText(err)));
}

// Days since 1970-01-01 of a civil date (the inverse of the calendar algorithm in core/timefmt).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Parses the time part of a backup name; false when it is not one.
bool parseBackupTime(std::string_view s, std::chrono::system_clock::time_point& out) {
  if (s.size() != kBackupTimeFormat.size()) return false;
  auto num = [&](size_t pos, size_t len, int64_t& v) {
    v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se, ms;
  if (!num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) || s[10] != 'T' ||
      !num(11, 2, h) || s[13] != '-' || !num(14, 2, mi) || s[16] != '-' || !num(17, 2, se) || s[19] != '.' ||
      !num(20, 3, ms) || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) {
    return false;
  }
  const int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  const int64_t secs = days * 86400 + h * 3600 + mi * 60 + se;
  out = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(secs) + std::chrono::milliseconds(ms)));
  return true;
}

}  // namespace

RotatingFile::RotatingFile(RotatingFileOptions options) : options_(std::move(options)) {}

RotatingFile::~RotatingFile() { Close(); }

std::chrono::system_clock::time_point RotatingFile::now() const {
  return options_.Now ? options_.Now() : std::chrono::system_clock::now();
}

void RotatingFile::Close() {
  std::lock_guard lock(mu_);
  file_.Close();
}

std::string RotatingFile::BackupName(std::chrono::system_clock::time_point t) const {
  const fs::path p(options_.Filename);
  const std::string stem = p.stem().string();
  const std::string ext = p.extension().string();
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  int64_t secs = ms / 1000, milli = ms % 1000;
  if (milli < 0) milli += 1000, --secs;
  int64_t days = secs / 86400, sod = secs % 86400;
  if (sod < 0) sod += 86400, --days;
  // Civil date from days (same algorithm as the log time stamps).
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  const std::string name = fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", stem, y, m, d,
                                       sod / 3600, sod / 60 % 60, sod % 60, milli, ext);
  return (p.parent_path() / name).string();
}

void RotatingFile::Write(log::Level, std::string_view line) {
  if (core::Error err = WriteLine(line)) {
    const std::string msg = fmt::format("could not write log line: {}\n", err.Message());
    platform::WriteStandardError(msg);
  }
}

core::Error RotatingFile::WriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  const auto len = static_cast<int64_t>(line.size());
  if (len > options_.MaxSize) {
    return core::Error::New(
        fmt::format("write length {} exceeds maximum file size {}", len, options_.MaxSize));
  }
  if (!file_.IsOpen()) {
    if (core::Error err = openExistingOrNew(line.size())) return err;
    // A quiet agent may not rotate for months: backups past the limits go when the log opens too.
    if (!backupsPruned_) removeOldBackups();
  }
  if (size_ + len > options_.MaxSize) {
    if (core::Error err = rotate()) return err;
  }
  size_t written = 0;
  const int code = file_.WriteAll(line, written);
  size_ += static_cast<int64_t>(written);
  if (code != 0) return errnoError("write", options_.Filename, code);
  return {};
}

core::Error RotatingFile::openExistingOrNew(size_t writeLen) {
  platform::FileStatus st;
  if (const int code = platform::StatPath(options_.Filename, st)) {
    if (platform::IsNotFoundCode(code)) return openNew();
    return errnoError("error getting log file info:", options_.Filename, code);
  }
  if (st.size + static_cast<int64_t>(writeLen) > options_.MaxSize) return rotate();
  // An unusable file is moved aside rather than lost.
  if (file_.Open(options_.Filename, platform::OpenMode::kAppend) != 0) return openNew();
  size_ = st.size;
  return {};
}

core::Error RotatingFile::openNew() {
  const fs::path p(options_.Filename);
  std::error_code ec;
  if (p.has_parent_path()) {
    fs::create_directories(p.parent_path(), ec);
    if (ec) return core::Error::New(fmt::format("can't make directories for new logfile: {}", ec.message()));
  }
  unsigned mode = 0600;
  platform::FileStatus st;
  if (platform::StatPath(options_.Filename, st) == 0) {
    mode = st.mode & 07777;
    const std::string backup = BackupName(now());
    fs::rename(options_.Filename, backup, ec);
    if (ec) {
      return core::Error::New(fmt::format("can't rename log file: {}: {}", options_.Filename, ec.message()));
    }
  }
  if (const int code = file_.Open(options_.Filename, platform::OpenMode::kAppendNew, mode)) {
    return errnoError("can't open new logfile:", options_.Filename, code);
  }
  size_ = 0;
  return {};
}

core::Error RotatingFile::rotate() {
  file_.Close();
  if (core::Error err = openNew()) return err;
  removeOldBackups();
  return {};
}

void RotatingFile::removeOldBackups() {
  backupsPruned_ = true;
  const fs::path p(options_.Filename);
  const std::string prefix = p.stem().string() + "-";
  const std::string ext = p.extension().string();
  struct Backup {
    std::chrono::system_clock::time_point t;
    fs::path path;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + ext.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0) {
      continue;
    }
    std::chrono::system_clock::time_point t;
    if (parseBackupTime(
            std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - ext.size()), t)) {
      backups.push_back({t, it->path()});
    }
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.t > b.t; });
  const auto cutoff = now() - options_.MaxAge;
  for (size_t i = 0; i < backups.size(); ++i) {
    const bool tooMany = options_.MaxBackups > 0 && i >= static_cast<size_t>(options_.MaxBackups);
    const bool tooOld = options_.MaxAge.count() > 0 && backups[i].t < cutoff;
    if (tooMany || tooOld) fs::remove(backups[i].path, ec);
  }
}

}  // namespace ostrel::agent::logging
