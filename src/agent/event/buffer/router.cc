#include "agent/event/buffer/router.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "agent/event/buffer/spool_files.h"
#include "core/context.h"
#include "core/log.h"
#include "core/losses.h"
#include "core/task.h"

namespace ostrel::agent::event::buffer {
namespace fs = std::filesystem;

core::Error createSpoolDirectory(const std::string& directory) {
  // Created one level at a time so that every directory made here gets the private mode, whatever
  // the process's umask.
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = fs::path(directory); !p.empty(); p = p.parent_path()) {
    if (fs::exists(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!fs::create_directory(*it, ec) && ec) break;
    fs::permissions(*it, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace, ec);
    if (ec) break;
  }
  if (!ec && !fs::is_directory(directory, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    core::Error err = core::Error::WithCode("mkdir " + directory + ": " + ec.message(), ec.value());
    log::Error().Str("file_path", directory).Err(err).Msg("Impossible to create dir");
    return err;
  }
  return {};
}

core::Result<std::unique_ptr<Router>> NewRouter(RouterConfig config) {
  if (config.FilePath.empty()) return core::Error::New("FilePath must be provided");
  if (!config.IncomingBatches) return core::Error::New("An incoming batches channel must be provided");
  if (!config.OutgoingBatches) return core::Error::New("An outgoing batches channel must be provided");
  if (auto err = createSpoolDirectory(config.FilePath)) return err;
  recoverTempFiles(config.FilePath);
  return std::unique_ptr<Router>(new Router(std::move(config)));
}

void Router::Consume() {
  for (;;) {
    auto received = config_.IncomingBatches->Recv();
    if (!received.ok()) break;
    log::Debug().Msg("New batch to route");
    BatchRef batch = std::move(*received.value);
    // A refused offer leaves `batch` in place.
    if (config_.OutgoingBatches->TrySend(std::move(batch))) continue;
    if (config_.WaitWhileHealthy && handOverWhileHealthy(batch)) continue;
    log::Debug().Msg("Forwarder is not available, saving batch to file");
    saveBatch(*batch);
  }
  config_.OutgoingBatches->Close();
  log::Info().Msg("Exiting Router");
}

bool Router::handOverWhileHealthy(BatchRef& batch) {
  // The wait is cut into short slices so that a forwarder that begins retrying meanwhile sends
  // this batch to the spool soon after, not once the retries end.
  constexpr core::Duration kSlice = std::chrono::milliseconds(20);
  while (!config_.WaitWhileHealthy->Retrying()) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kSlice);
    const core::SendStatus sent = config_.OutgoingBatches->Send(ctx, std::move(batch));
    cancel();
    if (sent == core::SendStatus::kOk) return true;
    if (sent == core::SendStatus::kClosed) return false;
  }
  return false;
}

void Router::saveBatch(const Batch& batch) {
  try {
    auto saved = saveToFile(batch.Events, config_.FilePath);
    if (!saved.ok()) {
      log::Error().Err(saved.error()).Msg("Error saving batch to file");
      core::losses::EventsLost(batch.Events.size(), "Lost a batch that could not be saved to file");
    } else if (config_.Settled) {
      config_.Settled->Settle(batch.Begin, batch.End);
    }
  } catch (...) {
    log::Error()
        .Str("error", core::DescribeException(std::current_exception()))
        .Msg("Recovered from panic while saving batch to file");
    core::losses::EventsLost(batch.Events.size(), "Lost a batch that could not be saved to file");
  }
}

}  // namespace ostrel::agent::event::buffer
