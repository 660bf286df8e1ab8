#pragma once
// FileProvider: the kernel file provider's record. Its events (a file created, a path deleted, a
// path renamed) become the agent's own file events ("OSTREL-Endpoint"), with device paths
// rewritten to drive paths and, for created files, the file's type, size, hashes, owner,
// modification time and mode.
//
// Filters: events written by the agent itself or by the System process are dropped by header;
// by properties, only paths of interest pass (places and file types that persistence, droppers
// and payloads use, and any file in a user's temporary directory).
//
// One byte cache (2 shards, entries expire 2 minutes after they were written, cleaned every second,
// at most 5 MB, oldest first) holds both the drive names of device volumes and the hashes of
// created files, so a re-mapped volume or a rewritten file is picked up within two minutes.
//
// Thread-safety: built before its session starts; afterwards ValidateHeader, ValidateProperties
// and Format may run on any thread (the cache and the volume facility are safe for concurrent
// use).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/collectors/etw/providers/etw_provider.h"
#include "agent/utils/bytecache/bytecache.h"
#include "platform/volume_names.h"

namespace ostrel::agent::collectors::etw::providers {

// Files larger than this are not hashed (bytes).
inline constexpr int64_t kMaxHashedFileSize = 100 * 1024 * 1024;

struct FileProviderOptions {
  // The agent's own process, whose file events are not reported.
  uint32_t Pid = 0;
  // Where device volumes get their drive names (required).
  std::shared_ptr<platform::VolumeNames> Volumes;
  // Whole seconds of the current time for the cache's expiry; the system clock when empty.
  std::function<int64_t()> Clock;
};

class FileProvider : public ETWProvider {
 public:
  // Creates the cache; when that fails ("Impossible to instantiate file hash cache" at error
  // level) the record still works, with every lookup and hash made afresh.
  FileProvider(ETWProvider base, FileProviderOptions options);

  bool ValidateHeader(const ostrel::etw::EventHeader& header) const override;
  // Cleans FileName (else FilePath) in place and keeps the event when the path is of interest;
  // an event with neither as a text is logged ("Can't find any usable property in event") and
  // dropped.
  bool ValidateProperties(const ostrel::etw::Event& event, Properties& properties) const override;
  void Format(event::ECSEvent& record) const override;

  // The text after the last ";" with its first \Device\HarddiskVolumeN replaced by the volume's
  // drive name; unchanged where the volume has none (or the lookup fails).
  std::string cleanPath(std::string_view path) const;
  // The shared cache (null when it could not be made); exposed for its expiry in tests.
  utils::bytecache::Cache* cache() const { return cache_.get(); }

  const uint32_t pid;

 private:
  std::string convertHardDiskToVolume(std::string path) const;
  void setFileMetaInfo(event::ECSEvent& record, const std::string& path) const;

  std::shared_ptr<platform::VolumeNames> volumes_;
  std::unique_ptr<utils::bytecache::Cache> cache_;
};

// The SID text of the file's owner, or "" when it cannot be read.
std::string getOwnerSID(const std::string& path);

// A modification time (nanoseconds since the Unix epoch) in the host's local time with its UTC
// offset, RFC 3339 with nanoseconds, trailing zeros dropped: 2024-03-05T09:09:10.25+01:00 ("Z"
// where the offset is zero).
std::string localFileTime(int64_t unixNanos);

// The mode the Windows stat reports, in octal with at least four digits: 0666 for a writable
// file, 0444 for a read-only one, a directory with its type bit (20000000777, 20000000555).
std::string windowsFileMode(bool directory, bool readOnly);

}  // namespace ostrel::agent::collectors::etw::providers
