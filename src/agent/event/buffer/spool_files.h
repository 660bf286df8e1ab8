#pragma once
// Spool files: one batch per file "events_<unix nanoseconds, 19 digits>_<0..9999>.json" in the
// pipeline's spool directory, holding the batch's events as one JSON array of strings (format in
// docs/spool-files.md). Every operation takes the file's name in lockedFiles first, so the
// writer, the forwarder's consumers and the cleaner never touch a file another task is using.
//
// A file is written under a temporary name (the final name plus kTempSuffix), flushed to stable
// storage and only then renamed into place, so a crash never leaves a half-written spool file
// under a name the forwarder picks up. A complete file whose rename a crash undid is renamed at
// the next start.
//
// Thread-safety: every function is safe from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/event/raw_event.h"
#include "core/result.h"

namespace ostrel::agent::event::buffer {

inline constexpr std::string_view kSpoolPrefix = "events_";
inline constexpr std::string_view kSpoolSuffix = ".json";
inline constexpr std::string_view kTempSuffix = ".tmp";

// True for names the forwarder sends: "events_" ... ".json".
bool isSpoolFileName(std::string_view name);
// True for the temporary names of files being written.
bool isTempSpoolFileName(std::string_view name);

struct FileEntry {
  std::string name;
  bool isDirectory = false;
};

// "events_<nanoseconds>_<random>.json" for the current time.
std::string generateFileName();

// The events as one JSON array of strings, and back. Decoding accepts any JSON array of strings.
[[nodiscard]] core::Result<std::string> encodeEvents(const std::vector<RawEvent>& events);
[[nodiscard]] core::Result<std::vector<RawEvent>> decodeEvents(std::string_view bytes);
// True when `bytes` is a JSON array of strings (and nulls) in valid UTF-8: content that decodes
// and can be put into a payload as it stands. Anything else is decoded instead, which reports its
// faults and replaces invalid UTF-8 with U+FFFD, so the intake never sees them.
bool isEncodedEventArray(std::string_view bytes);

// Encodes the events and writes them to a new spool file in `directory`; returns its path. With
// `keepTaken` the file's name stays taken by the caller once it is written (released on failure).
[[nodiscard]] core::Result<std::filesystem::path> saveToFile(const std::vector<RawEvent>& events,
                                                             const std::filesystem::path& directory,
                                                             bool keepTaken = false);
// Writes `bytes` to `path` through a temporary name (see above) with the name taken meanwhile. On
// failure logs "Error saving file to disk", leaves nothing behind and returns the error. With
// `keepTaken` the name stays taken after a successful write.
[[nodiscard]] core::Error syncCreateFile(const std::filesystem::path& path, std::string_view bytes,
                                         bool keepTaken = false);
// Deletes the file with its name taken; a failed deletion is logged and the name goes to
// filesPendingRemoval. The name is released afterwards (also when the caller held it).
void syncRemoveFile(const std::filesystem::path& path);
// The directory's entries in name order, without names in lockedFiles or filesPendingRemoval.
[[nodiscard]] core::Result<std::vector<FileEntry>> syncListFiles(const std::filesystem::path& directory);
// Total bytes of every non-directory entry below `directory`.
[[nodiscard]] core::Result<int64_t> DirSize(const std::filesystem::path& directory);

// Reads a whole file; platform::ReadWholeFile outside tests.
using ReadSpoolFile = std::function<core::Result<std::string>(const std::string& path)>;

// Deals with the temporary files that no task of this process is writing, leftovers of a crash:
// one that holds a complete event array is renamed to its final name (its rename was lost), or to
// a fresh name when that one is taken; one that was read and found cut short is deleted; one that
// cannot be read is left for the next start.
void recoverTempFiles(const std::filesystem::path& directory);
// The same with the reader given (tests inject read failures).
void recoverTempFiles(const std::filesystem::path& directory, const ReadSpoolFile& read);

}  // namespace ostrel::agent::event::buffer
