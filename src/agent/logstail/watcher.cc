#include "agent/logstail/watcher.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "agent/config/config.h"
#include "agent/logstail/offsets_cache.h"
#include "agent/logstail/pattern.h"
#include "core/log.h"
#include "core/ticker.h"
#include "platform/file_identity.h"

namespace ostrel::agent::logstail {
namespace {

core::Error validateFiles(const std::vector<FileEntry>& entries) {
  if (entries.empty()) return core::Error::New("no log files to watch");
  for (const FileEntry& e : entries) {
    if (e.FilePath.empty()) {
      log::Error().Str("FilePath", e.FilePath).Msg("The file path is required");
      return core::Error::New("file path is required");
    }
    if (e.IntakeKey.empty()) {
      log::Error().Str("FilePath", e.FilePath).Msg("The intake key is required for each log file to watch");
      return core::Error::New("intake key is required");
    }
  }
  return {};
}

}  // namespace

core::Result<std::unique_ptr<Watcher>> NewWatcher(const core::Context& ctx, std::vector<FileEntry> entries,
                                                  event::pipeline::Config pipelineConfig,
                                                  WatcherOptions options) {
  if (!ctx.Valid()) return core::Error::New("context must be provided");
  if (core::Error err = validateFiles(entries)) return err;
  return std::unique_ptr<Watcher>(
      new Watcher(ctx, std::move(entries), std::move(pipelineConfig), std::move(options)));
}

Watcher::Watcher(const core::Context& ctx, std::vector<FileEntry> entries,
                 event::pipeline::Config pipelineConfig, WatcherOptions options)
    : ctx_(ctx),
      filePatterns_(std::move(entries)),
      pipelineConfig_(std::move(pipelineConfig)),
      options_(std::move(options)),
      offsetsCachePath_(options_.OffsetsCachePath.empty()
                            ? config::JoinPath(config::ConfigDirectory(), kOffsetsCacheFileName)
                            : options_.OffsetsCachePath) {}

Watcher::~Watcher() = default;

void Watcher::Run() {
  tailNewFiles();
  core::Ticker rescan(options_.UpdateConfigInterval);
  core::Ticker store(options_.OffsetsStoreInterval);
  // A write for settled lines waits until this long after the previous write.
  bool settledNews = false;
  core::TimePoint lastStore = core::TimePoint::min();
  for (;;) {
    core::TimePoint deadline = std::min(rescan.Next(), store.Next());
    if (settledNews) deadline = std::min(deadline, lastStore + options_.SettledStoreInterval);
    if (settledNews) {
      // A write is due by then anyway: news meanwhile waits in the queue instead of waking this
      // task once per batch.
      if (ctx_.WaitUntil(deadline) || ctx_.Ended()) break;
    } else {
      auto news = settledNews_.Recv(ctx_, deadline);
      if (news.status == core::RecvStatus::kCanceled || ctx_.Ended()) break;
      if (news.ok()) settledNews = true;
    }
    const core::TimePoint now = core::Clock::now();
    if (store.Due(now) || (settledNews && now >= lastStore + options_.SettledStoreInterval)) {
      if (store.Due(now)) store.Advance(now);
      // What settled before this write is in it.
      (void)settledNews_.RecvUntil(now);
      settledNews = false;
      lastStore = now;
      storeOffsetsCache();
    }
    if (rescan.Due(now)) {
      rescan.Advance(now);
      tailNewFiles();
    }
  }
  for (auto& [key, tailer] : intakeTailers_) {
    tailer->WaitTails();
    tailer->Close();
  }
  // Lines accepted before the stop are sent or spooled before the offsets that cover them are
  // written: a crash during the drain can repeat lines, never lose them.
  for (auto& [key, tailer] : intakeTailers_) tailer->WaitPipeline();
  storeOffsetsCache();
}

void Watcher::tailNewFiles() {
  std::vector<std::shared_ptr<File>> files = newFilesForPatterns();
  {
    // An ended tail's offset is kept while something is there under its path to be found again;
    // a file created anew after its removal is read from its beginning.
    std::lock_guard lock(mu_);
    std::erase_if(endedFiles_, [](const auto& kv) {
      std::error_code ec;
      return !std::filesystem::exists(std::filesystem::symlink_status(kv.first.first, ec));
    });
  }
  if (files.empty()) return;
  loadOffsetsCache(files);
  for (const std::shared_ptr<File>& file : files) {
    log::Info().Str("FilePath", file->FilePath).Msg("Watching new file");
    auto it = intakeTailers_.find(file->IntakeKey);
    if (it == intakeTailers_.end()) {
      it = intakeTailers_
               .emplace(file->IntakeKey, std::make_unique<IntakeTailer>(
                                             ctx_, file->IntakeKey, pipelineConfig_, options_.Tailer,
                                             [this](const std::shared_ptr<File>& f) { untailFile(f); },
                                             [this] { settledNews_.TrySend('s'); }))
               .first;
    }
    {
      // Recorded before the tail starts, so that a tail ending at once finds it to remove.
      std::lock_guard lock(mu_);
      tailedFiles_[{file->FilePath, file->IntakeKey}] = file;
      everTailed_.insert({file->FilePath, file->IntakeKey});
    }
    it->second->AddFile(file);
  }
}

std::vector<std::shared_ptr<File>> Watcher::newFilesForPatterns() {
  std::vector<std::shared_ptr<File>> files;
  std::set<FileKey> matched;
  for (const FileEntry& entry : filePatterns_) {
    auto paths = ExpandPattern(entry.FilePath);
    if (!paths.ok()) {
      log::Error().Err(paths.error()).Str("FilePath", entry.FilePath).Msg("Impossible to expand pattern");
      continue;
    }
    for (const std::string& path : *paths) {
      // Entries sharing an intake key tail a path once, for the first entry; each further key
      // gets its own tail of the same file.
      if (!matched.insert({path, entry.IntakeKey}).second) continue;
      std::lock_guard lock(mu_);
      if (tailedFiles_.contains({path, entry.IntakeKey})) continue;
      files.push_back(std::make_shared<File>(path, entry.IntakeKey, entry.Encoding));
    }
  }
  return files;
}

void Watcher::loadOffsetsCache(const std::vector<std::shared_ptr<File>>& files) {
  const Offsets cached = LoadOffsetsCache(offsetsCachePath_);
  const Identities identities = LoadIdentityCache(IdentityCachePath(offsetsCachePath_));
  for (const std::shared_ptr<File>& file : files) {
    std::optional<FilePosition> at;
    {
      std::lock_guard lock(mu_);
      // A tail that ended during this run knows a newer position than the cache.
      if (auto ended = endedFiles_.find({file->FilePath, file->IntakeKey}); ended != endedFiles_.end()) {
        at = ended->second->Accepted();
        endedFiles_.erase(ended);
      } else if (auto it = cached.find(file->FilePath);
                 it != cached.end() && !everTailed_.contains({file->FilePath, file->IntakeKey})) {
        // The cache speaks for files of an earlier run; a file that came back after this run lost
        // it is a new file.
        at = FilePosition{it->second, std::nullopt};
        if (auto id = identities.find(file->FilePath);
            id != identities.end() && id->second.offset == it->second) {
          at->identity = id->second.identity;
        }
      }
    }
    if (at) file->Start(startPosition(file, *at));
  }
}

FilePosition Watcher::startPosition(const std::shared_ptr<File>& file, FilePosition at) {
  if (!at.identity || at.offset == 0) return at;
  auto now = platform::StatFile(file->FilePath);
  if (!now.ok() || now->identity == *at.identity) return at;
  log::Info()
      .Str("FilePath", file->FilePath)
      .Msg("The file was replaced since its position was recorded; reading it from its beginning");
  return FilePosition{0, now->identity};
}

void Watcher::storeOffsetsCache() {
  Offsets offsets;
  Identities identities;
  // A path tailed for several intake keys keeps the smallest position: a restart may repeat lines
  // for one key, never skip lines of another.
  auto record = [&](const std::string& path, const FilePosition& at) {
    auto [it, inserted] = offsets.emplace(path, at.offset);
    if (!inserted && at.offset >= it->second) return;
    it->second = at.offset;
    if (at.identity) {
      identities[path] = IdentityEntry{at.offset, *at.identity};
    } else {
      identities.erase(path);
    }
  };
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, file] : tailedFiles_) record(key.first, file->Settled());
    for (const auto& [key, file] : endedFiles_) record(key.first, file->Settled());
  }
  // Identities first: an identity whose offset does not match the cache's is not used, so a crash
  // between the two writes leaves the older offsets usable as they are.
  StoreIdentityCache(IdentityCachePath(offsetsCachePath_), identities);
  StoreOffsetsCache(offsetsCachePath_, offsets);
}

void Watcher::untailFile(const std::shared_ptr<File>& file) {
  std::lock_guard lock(mu_);
  const FileKey key{file->FilePath, file->IntakeKey};
  auto it = tailedFiles_.find(key);
  if (it == tailedFiles_.end() || it->second != file) return;
  tailedFiles_.erase(it);
  endedFiles_[key] = file;
}

}  // namespace ostrel::agent::logstail
