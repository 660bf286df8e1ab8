#pragma once
// The process-wide name sets that keep the delivery tasks of every pipeline apart. Keyed by bare
// file name (spool names are unique enough that two directories never share one).
//
//   lockedFiles: names that a task is writing, sending or removing. Taking a name is an atomic
//     insert-if-absent; it is the only mutual exclusion between writers, forwarder consumers and
//     cleaners, so every user of a spool file takes its name first.
//   filesPendingRemoval: names whose deletion failed, with the directory they live in. They are
//     hidden from listings and deleted again by the cleaner of that directory.
//   files written here: spool files this process wrote and flushed itself. Their content is known
//     to be well-formed, so the forwarder sends them without checking them again. Bounded, so that
//     a long outage does not grow the process: past kMaxFilesWrittenHere names, further files are
//     simply checked when read.
//
// Both sets are empty at process start, so files left by an earlier run are candidates again.
// Thread-safety: every function is safe from any thread.

#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::agent::event::buffer {

// True when the name was absent and is now taken by the caller.
bool lockFile(const std::string& name);
// Releases a name; releasing a name that is not taken does nothing.
void unlockFile(const std::string& name);
bool isFileLocked(const std::string& name);
// How many names have been released so far. A spool file becomes available to a listing only when
// a name is released (a writer done with a new file, a consumer giving a file back), so a consumer
// whose last listing found nothing to send need not list again while this stays the same.
uint64_t nameReleases();

void addFilePendingRemoval(const std::string& name, const std::filesystem::path& directory);
void dropFilePendingRemoval(const std::string& name);
bool isFilePendingRemoval(const std::string& name);
// The pending names that live in `directory`.
std::vector<std::string> filesPendingRemovalIn(const std::filesystem::path& directory);

inline constexpr size_t kMaxFilesWrittenHere = 1024;
void addFileWrittenHere(const std::string& name);
bool isFileWrittenHere(const std::string& name);
void dropFileWrittenHere(const std::string& name);

}  // namespace ostrel::agent::event::buffer
