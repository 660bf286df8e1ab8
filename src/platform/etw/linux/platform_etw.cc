#include "platform/etw/platform_etw.h"

#include "platform/etw/linux/replay_etw.h"

namespace ostrel::platform::etw {

core::Result<std::shared_ptr<EtwApi>> OpenPlatformEtw(const std::filesystem::path& dataDirectory) {
  auto replay = ReplayEtw::Open(dataDirectory / kReplayDirectoryName);
  if (!replay.ok()) return replay.error();
  return std::shared_ptr<EtwApi>(std::move(*replay));
}

}  // namespace ostrel::platform::etw
