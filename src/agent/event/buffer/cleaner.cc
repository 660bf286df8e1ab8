#include "agent/event/buffer/cleaner.h"

#include <filesystem>
#include <system_error>

#include "agent/event/buffer/file_locks.h"
#include "agent/event/buffer/spool_files.h"
#include "core/log.h"
#include "core/losses.h"
#include "core/task.h"
#include "core/ticker.h"
#include "platform/whole_file.h"

namespace ostrel::agent::event::buffer {
namespace fs = std::filesystem;
namespace {
constexpr int64_t kBytesPerMegabyte = 1'000'000;
}  // namespace

core::Result<std::unique_ptr<Cleaner>> NewCleaner(CleanerConfig config) {
  if (config.FilePath.empty()) return core::Error::New("filePath must be provided");
  if (!config.Context.Valid()) return core::Error::New("context must be provided");
  if (config.Interval <= core::Duration::zero()) config.Interval = kDefaultCleanerInterval;
  if (config.MaxDirSize <= 0) config.MaxDirSize = kDefaultMaxDirSize;
  return std::unique_ptr<Cleaner>(new Cleaner(std::move(config)));
}

void Cleaner::Monitor() {
  core::Ticker ticker(config_.Interval);
  while (ticker.Wait(config_.Context)) cleanIfNeeded();
  log::Info().Msg("Stopping cleaner");
}

void Cleaner::cleanIfNeeded() {
  try {
    cleanFilePendingRemoval();
    auto size = DirSize(config_.FilePath);
    if (!size.ok()) {
      log::Error().Err(size.error()).Msg("Impossible to retrieve directory size");
      return;
    }
    const int64_t quota = config_.MaxDirSize * kBytesPerMegabyte;
    if (*size < quota) {
      log::Debug().Msg("Event directory doesn't need to be cleaned");
      return;
    }
    log::Info()
        .Int("max_dir_size", config_.MaxDirSize)
        .Int("current_dir_size", *size / kBytesPerMegabyte)
        .Msg("Old events must be removed from disk");
    if (auto err = clean(*size - quota)) log::Error().Err(err).Msg("Events dir cleanup failed");
  } catch (...) {
    log::Error()
        .Str("error", core::DescribeException(std::current_exception()))
        .Msg("Recovered from panic while cleaning local events");
  }
}

void Cleaner::cleanFilePendingRemoval() {
  for (const std::string& name : filesPendingRemovalIn(config_.FilePath)) {
    std::error_code ec;
    fs::remove(fs::path(config_.FilePath) / name, ec);
    if (!ec) dropFilePendingRemoval(name);
  }
}

core::Error Cleaner::clean(int64_t excess) {
  auto entries = syncListFiles(config_.FilePath);
  if (!entries.ok()) return entries.error();
  int64_t freed = 0;
  for (const FileEntry& entry : *entries) {
    freed += removeFile(entry);
    if (freed >= excess) break;
  }
  return {};
}

int64_t Cleaner::removeFile(const FileEntry& entry) {
  if (entry.isDirectory || !lockFile(entry.name)) return 0;
  const fs::path path = fs::path(config_.FilePath) / entry.name;
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    unlockFile(entry.name);
    return 0;
  }
  // The events are counted as lost with the file; a file that cannot be read or decoded counts
  // for none.
  uint64_t events = 0;
  if (auto bytes = platform::ReadWholeFile(path.string()); bytes.ok()) {
    if (auto decoded = decodeEvents(*bytes); decoded.ok()) events = decoded->size();
  }
  // Counted as freed even when the deletion fails: the name is then pending removal and hidden.
  syncRemoveFile(path);
  unlockFile(entry.name);
  core::losses::Add(core::losses::Loss::kSpoolFilesDeleted);
  core::losses::Add(core::losses::Loss::kSpoolEventsDeleted, events);
  log::Warn()
      .Str("FilePath", path.string())
      .Uint("events", events)
      .Uint("spool_files_deleted", core::losses::Count(core::losses::Loss::kSpoolFilesDeleted))
      .Uint("spool_events_deleted", core::losses::Count(core::losses::Loss::kSpoolEventsDeleted))
      .Msg("Deleted an unsent spool file to stay within the disk quota");
  return static_cast<int64_t>(size);
}

}  // namespace ostrel::agent::event::buffer
