#include "agent/event/buffer/file_locks.h"

#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

namespace ostrel::agent::event::buffer {
namespace {

struct Sets {
  std::mutex mu;
  std::set<std::string> lockedFiles;
  std::map<std::string, std::filesystem::path> filesPendingRemoval;
  std::unordered_set<std::string> filesWrittenHere;
  uint64_t releases = 0;
};

Sets& sets() {
  static Sets s;
  return s;
}

}  // namespace

bool lockFile(const std::string& name) {
  Sets& s = sets();
  std::lock_guard lock(s.mu);
  return s.lockedFiles.insert(name).second;
}

void unlockFile(const std::string& name) {
  Sets& s = sets();
  std::lock_guard lock(s.mu);
  if (s.lockedFiles.erase(name) > 0) ++s.releases;
}

uint64_t nameReleases() {
  Sets& s = sets();
  std::lock_guard lock(s.mu);
  return s.releases;
}

bool isFileLocked(const std::string& name) {
  Sets& s = sets();
  std::lock_guard lock(s.mu);
  return s.lockedFiles.contains(name);
}

void addFilePendingRemoval(const std::string& name, const std::filesystem::path& directory) {
  Sets& s = sets();
  std::lock_guard lock(s.mu);
  s.filesPendingRemoval.insert_or_assign(name, directory);
}

void dropFilePendingRemoval(const std::string& name) {
  Sets& s = sets();
  std::lock_guard lock(s.mu);
  s.filesPendingRemoval.erase(name);
}

bool isFilePendingRemoval(const std::string& name) {
  Sets& s = sets();
  std::lock_guard lock(s.mu);
  return s.filesPendingRemoval.contains(name);
}

std::vector<std::string> filesPendingRemovalIn(const std::filesystem::path& directory) {
  Sets& s = sets();
  std::lock_guard lock(s.mu);
  std::vector<std::string> names;
  for (const auto& [name, dir] : s.filesPendingRemoval) {
    if (dir == directory) names.push_back(name);
  }
  return names;
}

void addFileWrittenHere(const std::string& name) {
  Sets& s = sets();
  std::lock_guard lock(s.mu);
  if (s.filesWrittenHere.size() < kMaxFilesWrittenHere) s.filesWrittenHere.insert(name);
}

bool isFileWrittenHere(const std::string& name) {
  Sets& s = sets();
  std::lock_guard lock(s.mu);
  return s.filesWrittenHere.contains(name);
}

void dropFileWrittenHere(const std::string& name) {
  Sets& s = sets();
  std::lock_guard lock(s.mu);
  s.filesWrittenHere.erase(name);
}

}  // namespace ostrel::agent::event::buffer
