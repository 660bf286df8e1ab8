#include "agent/event/buffer/spool_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "agent/event/buffer/file_locks.h"
#include "agent/event/buffer/random.h"
#include "core/log.h"
#include "core/timefmt.h"
#include "platform/durable_file.h"
#include "platform/whole_file.h"

namespace ostrel::agent::event::buffer {
namespace fs = std::filesystem;
namespace {

constexpr unsigned kSpoolFileMode = 0644;

core::Error fsError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return core::Error::WithCode(std::string(op) + " " + path.string() + ": " + ec.message(), ec.value());
}

bool vanished(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

core::Error addSizes(const fs::path& dir, int64_t& total) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return vanished(ec) ? core::Error() : fsError("open", dir, ec);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fsError("readdir", dir, ec);
    const fs::path path = it->path();
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec) {
      if (vanished(ec)) continue;
      return fsError("lstat", path, ec);
    }
    if (fs::is_directory(st)) {
      if (auto err = addSizes(path, total)) return err;
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) {
      if (vanished(ec)) continue;
      return fsError("stat", path, ec);
    }
    total += static_cast<int64_t>(size);
  }
  if (ec) return fsError("readdir", dir, ec);
  return {};
}

}  // namespace

bool isSpoolFileName(std::string_view name) {
  return name.starts_with(kSpoolPrefix) && name.ends_with(kSpoolSuffix);
}

bool isTempSpoolFileName(std::string_view name) {
  if (!name.ends_with(kTempSuffix)) return false;
  name.remove_suffix(kTempSuffix.size());
  return isSpoolFileName(name);
}

std::string generateFileName() {
  return fmt::format("{}{}_{}{}", kSpoolPrefix, core::FormatUnixNanos(std::chrono::system_clock::now()),
                     RandomIntn(10000), kSpoolSuffix);
}

core::Error syncCreateFile(const fs::path& path, std::string_view bytes, bool keepTaken) {
  const std::string name = path.filename().string();
  const std::string tempName = name + std::string(kTempSuffix);
  lockFile(name);
  lockFile(tempName);
  // The directory is not flushed for every file: a power loss may then leave a complete file under
  // its temporary name, and the next start renames it into place (recoverTempFiles).
  const platform::DurableWriteResult res = platform::WriteFileDurably(
      path.string(), (path.parent_path() / tempName).string(), bytes, kSpoolFileMode, false);
  unlockFile(tempName);
  core::Error out;
  if (res.err) {
    log::Error().Str("FilePath", path.string()).Err(res.err).Msg("Error saving file to disk");
    // After the rename the file is complete and will be sent; reporting a failure would make the
    // caller write the batch a second time.
    if (!res.renamed) out = res.err;
  }
  if (!keepTaken || out) unlockFile(name);
  return out;
}

// A spool name free on disk and in lockedFiles, returned taken. A name already in use (same
// nanosecond and suffix) would replace another batch: draw again.
fs::path takeFreshPath(const fs::path& directory) {
  for (;;) {
    const std::string name = generateFileName();
    if (!lockFile(name)) continue;
    fs::path path = directory / name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return path;
    unlockFile(name);
  }
}

core::Result<fs::path> saveToFile(const std::vector<RawEvent>& events, const fs::path& directory,
                                  bool keepTaken) {
  auto bytes = encodeEvents(events);
  if (!bytes.ok()) {
    log::Error().Err(bytes.error()).Msg("Impossible to convert the events to json");
    return bytes.error();
  }
  const fs::path path = takeFreshPath(directory);
  // Encoded here, so well-formed: the forwarder need not check it again. Noted while the name is
  // still taken, before anyone can read the file.
  addFileWrittenHere(path.filename().string());
  if (auto err = syncCreateFile(path, *bytes, keepTaken)) {
    dropFileWrittenHere(path.filename().string());
    return err;
  }
  return path;
}

void syncRemoveFile(const fs::path& path) {
  const std::string name = path.filename().string();
  lockFile(name);
  std::error_code ec;
  fs::remove(path, ec);
  if (!ec) dropFileWrittenHere(name);
  if (ec) {
    log::Error()
        .Str("FilePath", path.string())
        .Err(fsError("remove", path, ec))
        .Msg("Impossible to remove file from disk");
    addFilePendingRemoval(name, path.parent_path());
  }
  unlockFile(name);
}

core::Result<std::vector<FileEntry>> syncListFiles(const fs::path& directory) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return fsError("open", directory, ec);
  std::vector<FileEntry> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fsError("readdir", directory, ec);
    std::string name = it->path().filename().string();
    if (isFileLocked(name) || isFilePendingRemoval(name)) continue;
    std::error_code typeEc;
    const bool isDir = it->is_directory(typeEc) && !it->is_symlink(typeEc);
    entries.push_back({std::move(name), isDir});
  }
  if (ec) return fsError("readdir", directory, ec);
  std::sort(entries.begin(), entries.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
  return entries;
}

core::Result<int64_t> DirSize(const fs::path& directory) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(directory, ec);
  if (ec) return fsError("lstat", directory, ec);
  if (!fs::is_directory(st)) {
    const uintmax_t size = fs::is_regular_file(st) ? fs::file_size(directory, ec) : 0;
    if (ec) return fsError("stat", directory, ec);
    return static_cast<int64_t>(size);
  }
  int64_t total = 0;
  if (auto err = addSizes(directory, total)) return err;
  return total;
}

void recoverTempFiles(const fs::path& directory, const ReadSpoolFile& read) {
  auto entries = syncListFiles(directory);
  if (!entries.ok()) return;
  for (const FileEntry& entry : *entries) {
    if (entry.isDirectory || !isTempSpoolFileName(entry.name)) continue;
    if (!lockFile(entry.name)) continue;
    const fs::path path = directory / entry.name;
    auto bytes = read(path.string());
    std::error_code ec;
    if (!bytes.ok()) {
      // A failed read says nothing of the content: the file waits for the next start.
      log::Warn()
          .Str("FilePath", path.string())
          .Err(bytes.error())
          .Msg("Impossible to read a leftover temporary spool file");
    } else if (!isEncodedEventArray(*bytes)) {
      // Cut short while being written: a torn array never parses, and a block the file system had
      // not written yet reads back as zeros, which no JSON string carries.
      if (fs::remove(path, ec))
        log::Warn().Str("FilePath", path.string()).Msg("Removed an unfinished spool file");
    } else {
      // A complete array was flushed before its rename, which a crash undid. A final name taken
      // meanwhile is not replaced: the batch gets a fresh name instead.
      const std::string finalName = entry.name.substr(0, entry.name.size() - kTempSuffix.size());
      fs::path target = directory / finalName;
      if (!lockFile(finalName)) {
        target = takeFreshPath(directory);
      } else if (fs::exists(fs::symlink_status(target, ec))) {
        unlockFile(finalName);
        target = takeFreshPath(directory);
      }
      fs::rename(path, target, ec);
      if (ec) {
        log::Warn()
            .Str("FilePath", path.string())
            .Str("error", ec.message())
            .Msg("Impossible to recover a leftover temporary spool file");
      } else {
        log::Warn()
            .Str("FilePath", target.string())
            .Msg("Recovered a spool file left under its temporary name");
      }
      unlockFile(target.filename().string());
    }
    unlockFile(entry.name);
  }
}

void recoverTempFiles(const fs::path& directory) { recoverTempFiles(directory, platform::ReadWholeFile); }

}  // namespace ostrel::agent::event::buffer
