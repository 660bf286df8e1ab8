#pragma once
// The log watcher: ships the lines of the log files named in the configuration. Each entry gives
// a path pattern and the intake key of the matching files. The watcher expands the patterns, tails
// every matching file, scans again periodically for files that appeared since, funnels the lines
// of all files of one intake key into one events pipeline of their own, and keeps in offsets.json
// how far each file was read so that a restart resumes there. Each line travels unchanged, as one
// raw event holding its text.
//
// Typical use (the lifecycle's task):
//   auto entries = logstail::FileEntriesFromConfig();
//   auto watcher = logstail::NewWatcher(ctx, *entries, logstail::PipelineConfigFromConfig());
//   if (watcher.ok()) (*watcher)->Run();
//
// Lifetime: Run() returns once the context has ended, every tail has ended, every pipeline has
// sent or spooled what it had accepted, and the offsets were written a last time. The watcher must
// outlive Run().
//
// Thread-safety: Run() is called once, from one task. The tails run on tasks of their own; the map
// of tailed files is shared with them under a mutex.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/event/pipeline/pipeline.h"
#include "agent/logstail/file.h"
#include "agent/logstail/intake_tailer.h"
#include "agent/logstail/settings.h"
#include "agent/logstail/tailer.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace ostrel::agent::logstail {

struct WatcherOptions {
  // Period of the scans for new files.
  std::chrono::nanoseconds UpdateConfigInterval = std::chrono::minutes(1);
  // Period of the writes of the offsets cache (it is also written at the end of Run).
  std::chrono::nanoseconds OffsetsStoreInterval = std::chrono::minutes(1);
  // The cache is also written when lines have settled (been delivered or durably spooled), at most
  // once per this interval, so that a crash repeats little more than what was in flight. Each write
  // flushes two files; while lines stream in, this interval bounds what those flushes cost.
  std::chrono::nanoseconds SettledStoreInterval = std::chrono::milliseconds(100);
  // Where the offsets cache lives; empty: offsets.json in ConfigDirectory. The file identities go
  // beside it (IdentityCachePath).
  std::string OffsetsCachePath;
  TailerOptions Tailer;
};

class Watcher {
 public:
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The watcher task.
  void Run();

  const std::string& OffsetsCachePath() const { return offsetsCachePath_; }

 private:
  friend core::Result<std::unique_ptr<Watcher>> NewWatcher(const core::Context&, std::vector<FileEntry>,
                                                           event::pipeline::Config, WatcherOptions);
  using FileKey = std::pair<std::string, std::string>;  // concrete path, intake key

  Watcher(const core::Context& ctx, std::vector<FileEntry> entries, event::pipeline::Config pipelineConfig,
          WatcherOptions options);
  void tailNewFiles();
  std::vector<std::shared_ptr<File>> newFilesForPatterns();
  void loadOffsetsCache(const std::vector<std::shared_ptr<File>>& files);
  void storeOffsetsCache();
  void untailFile(const std::shared_ptr<File>& file);
  // The position to start `file` from: `at`, unless another file has taken its path since.
  FilePosition startPosition(const std::shared_ptr<File>& file, FilePosition at);

  const core::Context ctx_;
  const std::vector<FileEntry> filePatterns_;
  const event::pipeline::Config pipelineConfig_;
  const WatcherOptions options_;
  const std::string offsetsCachePath_;

  std::mutex mu_;
  std::map<FileKey, std::shared_ptr<File>> tailedFiles_;  // guarded by mu_
  // Files whose tails ended on their own, kept for when their path is found again (from their
  // accepted position) and for the cache (their settled position, which may still move).
  std::map<FileKey, std::shared_ptr<File>> endedFiles_;  // guarded by mu_
  std::set<FileKey> everTailed_;                         // guarded by mu_

  std::map<std::string, std::unique_ptr<IntakeTailer>> intakeTailers_;  // watcher task only
  // Word from the pipelines that some file's settled position moved.
  core::Channel<char> settledNews_{1};
};

// Validates the entries and builds the watcher. `pipelineConfig` holds the settings shared by all
// intake keys (spool parent directory, intake URL, batch size and interval, and optionally the
// sender); its Events and IntakeKey are filled per intake key. Fails with "context must be
// provided", "no log files to watch", "file path is required" or "intake key is required"; the
// last two are logged ("The file path is required", "The intake key is required for each log file
// to watch") with the entry's FilePath, and the first bad entry stops the check.
[[nodiscard]] core::Result<std::unique_ptr<Watcher>> NewWatcher(const core::Context& ctx,
                                                                std::vector<FileEntry> entries,
                                                                event::pipeline::Config pipelineConfig,
                                                                WatcherOptions options = {});

}  // namespace ostrel::agent::logstail
