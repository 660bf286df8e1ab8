#include "agent/event/buffer/forwarder.h"

#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "agent/event/buffer/file_locks.h"
#include "agent/event/buffer/spool_files.h"
#include "core/log.h"
#include "core/losses.h"
#include "core/task.h"
#include "core/wait_group.h"
#include "platform/thread_priority.h"
#include "platform/whole_file.h"

namespace ostrel::agent::event::buffer {
namespace fs = std::filesystem;

core::Result<std::unique_ptr<Forwarder>> NewForwarder(ForwarderConfig config) {
  if (config.FilePath.empty()) return core::Error::New("filePath must be provided");
  if (!config.Context.Valid()) return core::Error::New("context must be provided");
  if (!config.Shipper) return core::Error::New("a shipper must be provided");
  if (!config.Batches) return core::Error::New("a batches channel must be provided");
  if (config.BackoffInitialInterval <= core::Duration::zero()) {
    config.BackoffInitialInterval = kDefaultBackoffInitialInterval;
  }
  if (config.BackoffMaxInterval <= core::Duration::zero())
    config.BackoffMaxInterval = kDefaultBackoffMaxInterval;
  if (config.BackoffMaxElapsedTime < core::Duration::zero())
    config.BackoffMaxElapsedTime = core::Duration::zero();
  if (config.NumConsummers <= 0) config.NumConsummers = 1;
  if (config.FilePollInterval <= core::Duration::zero()) config.FilePollInterval = kDefaultFilePollInterval;
  return std::unique_ptr<Forwarder>(new Forwarder(std::move(config)));
}

void Forwarder::Consume() {
  core::WaitGroup wg;
  std::mutex faultMu;
  std::exception_ptr fault;
  const auto keepFault = [&](std::exception_ptr e) {
    std::lock_guard lock(faultMu);
    if (!fault) fault = e;
  };
  core::WaitGroup removerWg;
  removerWg.Add();
  std::jthread remover = core::Go(&removerWg, keepFault, [this] { removeDelivered(); });
  std::vector<std::jthread> consumers;
  for (int i = 0; i < config_.NumConsummers; ++i) {
    wg.Add();
    consumers.push_back(core::Go(&wg, keepFault, [this] { consume(); }));
  }
  wg.Wait();
  consumers.clear();  // joins
  delivered_.Close();
  removerWg.Wait();
  remover = {};
  // Batches the router handed over after the consumers stopped are kept on disk.
  for (;;) {
    auto received = config_.Batches->Recv();
    if (!received.ok()) break;
    const Batch& batch = **received.value;
    saveBatch(batch.Events, batch.Begin, batch.End);
  }
  if (fault) std::rethrow_exception(fault);
}

void Forwarder::removeDelivered() {
  // Deleting is housekeeping: woken for each delivered file, this thread would otherwise take the
  // CPU from the send of the next batch (and from the intake, when it shares the machine).
  platform::LowerCurrentThreadPriority();
  for (;;) {
    auto name = delivered_.Recv();
    if (!name.ok()) return;
    syncRemoveFile(fs::path(config_.FilePath) / *name.value);
    unlockFile(*name.value);
  }
}

void Forwarder::consume() {
  Listed listed;
  std::optional<EmptyListing> empty;
  for (;;) {
    if (config_.Context.IsDone()) return;
    std::optional<Work> work;
    if (!getEventsToSend(listed, empty, work)) return;
    if (!work) continue;  // a spool file that could not be loaded
    const core::Error err = sendEvents(*work);
    // A file kept after a failed send is again the oldest: the next pick lists the directory.
    if (err && work->fileName) listed.clear();
    postSendEvent(err, *work);
  }
}

bool Forwarder::getEventsToSend(Listed& listed, std::optional<EmptyListing>& empty,
                                std::optional<Work>& work) {
  for (;;) {
    if (auto name = getFileToSend(listed, empty)) {
      log::Debug().Str("file_name", *name).Msg("Got a batch through a file");
      work = loadEvents(*name);
      return true;
    }
    // Deliberately not bound to the context: the queue's close ends this wait, and a batch taken
    // here is either sent or spooled.
    auto received = config_.Batches->RecvUntil(core::Clock::now() + config_.FilePollInterval);
    if (received.ok()) {
      Batch& batch = **received.value;
      work = Work{std::move(batch.Events), std::nullopt, std::nullopt, batch.Begin, batch.End};
      return true;
    }
    if (received.status == core::RecvStatus::kClosed) return false;
  }
}

std::optional<std::string> Forwarder::getFileToSend(Listed& listed, std::optional<EmptyListing>& empty) {
  bool listedNow = false;
  uint64_t releases = 0;
  for (;;) {
    if (listed.empty()) {
      if (listedNow) {
        empty = EmptyListing{releases, core::Clock::now()};
        return std::nullopt;
      }
      listedNow = true;
      // Read before listing: a name released while the listing runs makes the next pick list again.
      releases = nameReleases();
      // A consumer taking batch after batch from the queue would otherwise list an empty directory
      // before each of them.
      if (empty && empty->releases == releases && core::Clock::now() < empty->at + config_.FilePollInterval) {
        return std::nullopt;
      }
      empty.reset();
      auto entries = syncListFiles(config_.FilePath);
      if (!entries.ok()) {
        log::Error().Err(entries.error()).Msg("Impossible to list files from disk");
        return std::nullopt;
      }
      for (FileEntry& entry : *entries) {
        if (!entry.isDirectory && isSpoolFileName(entry.name)) listed.push_back(std::move(entry.name));
      }
      continue;
    }
    std::string name = std::move(listed.front());
    listed.pop_front();
    // The listing is only a hint: the name is taken first, then the file must still be there.
    if (!lockFile(name)) continue;
    std::error_code ec;
    if (fs::exists(fs::path(config_.FilePath) / name, ec)) return name;
    unlockFile(name);
  }
}

std::optional<Forwarder::Work> Forwarder::loadEvents(const std::string& name) {
  const fs::path path = fs::path(config_.FilePath) / name;
  // Read straight into the payload when the shipper takes files as they stand.
  std::string text = envelope_ ? envelope_->before : std::string();
  const size_t before = text.size();
  if (core::Error err = platform::AppendWholeFile(path.string(), text)) {
    // The name stays taken: the file is neither offered again nor removed during this run, so a
    // consumer cannot spin on it.
    log::Error().Str("FilePath", path.string()).Err(err).Msg("Impossible read file from disk");
    return std::nullopt;
  }
  const std::string_view bytes = std::string_view(text).substr(before);
  Work work{{}, name, std::nullopt};
  core::Error err;
  if (envelope_ && (isFileWrittenHere(name) || isEncodedEventArray(bytes))) {
    // The file holds the events exactly as the payload carries them.
    text += envelope_->after;
    work.payload = std::move(text);
  } else {
    auto events = decodeEvents(bytes);
    if (events.ok()) {
      work.events = std::move(*events);
    } else {
      err = events.error();
    }
  }
  if (err) {
    log::Error().Str("FilePath", path.string()).Err(err).Msg("Impossible to unmarshall events from file");
    syncRemoveFile(path);
    return std::nullopt;
  }
  return work;
}

core::Error Forwarder::sendEvents(Work& work) {
  log::Debug().Msg("Sending events using the shipper");
  core::ExponentialBackoff backoff(core::BackoffSettings{
      .InitialInterval = config_.BackoffInitialInterval,
      .MaxInterval = config_.BackoffMaxInterval,
      .MaxElapsedTime = config_.BackoffMaxElapsedTime,
  });
  for (;;) {
    shipper::Acknowledgment ack =
        work.payload ? config_.Shipper->SendPayload(*work.payload) : config_.Shipper->Send(work.events);
    if (config_.Health) config_.Health->SetRetrying(ack.Error && ack.Retryable);
    if (!ack.Error) return {};
    if (!ack.Retryable) {
      log::Error().Err(ack.Error).Msg("Non retryable error returned by the shipper");
      core::losses::Add(core::losses::Loss::kBatchesDropped);
      log::Warn()
          .Uint("batches_dropped", core::losses::Count(core::losses::Loss::kBatchesDropped))
          .Msg("Dropped a batch the intake refused");
      return {};
    }
    if (config_.Context.IsDone()) return config_.Context.Err();
    if (!work.fileName) keepOnDisk(work);
    const auto wait = backoff.Next();
    if (!wait) return ack.Error;
    if (config_.Context.WaitFor(*wait)) return config_.Context.Err();
  }
}

void Forwarder::postSendEvent(const core::Error& err, Work& work) {
  if (err && !core::Is(err, core::Canceled()) && !core::Is(err, core::DeadlineExceeded())) {
    log::Error().Err(err).Msg("Sending events failed");
  }
  if (!work.fileName) {
    if (err) {
      saveBatch(work.events, work.begin, work.end);
    } else {
      settle(work.begin, work.end);
    }
    return;
  }
  if (!err) {
    // The remover deletes the file and then releases its name.
    delivered_.Send(std::move(*work.fileName));
    return;
  }
  unlockFile(*work.fileName);
}

void Forwarder::keepOnDisk(Work& work) {
  // Until the intake takes it, the batch in hand is the only copy of its events: on disk, they
  // survive a crash, and whoever fed them may count them as kept instead of reading them again.
  auto saved = saveToFile(work.events, config_.FilePath, /*keepTaken=*/true);
  if (!saved.ok()) return;  // logged; the batch goes on being retried from memory
  log::Debug().Str("file_name", saved->filename().string()).Msg("Kept a batch being retried in a file");
  work.fileName = saved->filename().string();
  settle(work.begin, work.end);
}

void Forwarder::saveBatch(const std::vector<RawEvent>& events, uint64_t begin, uint64_t end) {
  auto saved = saveToFile(events, config_.FilePath);
  if (!saved.ok()) {
    log::Error().Err(saved.error()).Msg("Error saving batch to file");
    core::losses::EventsLost(events.size(), "Lost a batch that could not be saved to file");
    return;
  }
  settle(begin, end);
}

void Forwarder::settle(uint64_t begin, uint64_t end) {
  if (config_.Settled) config_.Settled->Settle(begin, end);
}

}  // namespace ostrel::agent::event::buffer
