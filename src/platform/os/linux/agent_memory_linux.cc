#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/os/agent_memory.h"

// Present only when a sanitizer runtime has replaced the allocator.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace ostrel::platform {
namespace {

using Range = std::pair<uintptr_t, uintptr_t>;  // [start, end)

core::Error errnoError(const std::string& what, int err) {
  return core::Error::New(what + ": " + std::strerror(err));
}

// The whole content of a /proc file (their sizes are not known in advance).
core::Result<std::string> readProcFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open " + path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return errnoError("read " + path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

bool parseHex(std::string_view text, uintptr_t& value) {
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// "<start>-<end> perms offset dev inode path" per line.
core::Result<std::vector<Range>> readMappings() {
  auto maps = readProcFile("/proc/self/maps");
  if (!maps.ok()) return maps.error();
  std::vector<Range> ranges;
  std::string_view rest = *maps;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    uintptr_t start = 0, end = 0;
    if (dash == std::string_view::npos || space == std::string_view::npos || dash > space) continue;
    if (parseHex(line.substr(0, dash), start) && parseHex(line.substr(dash + 1, space - dash - 1), end) &&
        start < end) {
      ranges.emplace_back(start, end);
    }
  }
  return ranges;
}

std::vector<long> threadIDs() {
  std::vector<long> tids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long tid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && tid > 0) tids.push_back(tid);
  }
  closedir(dir);
  return tids;
}

// The user stack pointer of another thread of this process. The kernel shows it in the thread's
// syscall file while the thread is blocked ("<nr> <six args> <sp> <pc>" or "-1 <sp> <pc>"); a
// thread on a CPU at that instant shows "running", and is asked again a few times.
bool stackPointerOf(long tid, uintptr_t& sp) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto text = readProcFile(path);
    if (!text.ok()) return false;
    std::vector<std::string_view> tokens;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto first = rest.find_first_not_of(" \n");
      if (first == std::string_view::npos) break;
      rest.remove_prefix(first);
      const auto stop = rest.find_first_of(" \n");
      tokens.push_back(rest.substr(0, stop));
      rest = stop == std::string_view::npos ? std::string_view() : rest.substr(stop);
    }
    if (tokens.empty()) return false;
    if (tokens[0] == "running") {
      sched_yield();
      continue;
    }
    if (tokens.size() < 3) return false;
    std::string_view spText = tokens[tokens.size() - 2];
    if (spText.substr(0, 2) == "0x") spText.remove_prefix(2);
    return parseHex(spText, sp) && sp != 0;
  }
  return false;
}

// Bytes of [start, end) backed by memory.
core::Result<uint64_t> residentBytes(const Range& r, size_t pageSize) {
  const size_t length = r.second - r.first;
  std::vector<unsigned char> pages((length + pageSize - 1) / pageSize);
  if (mincore(reinterpret_cast<void*>(r.first), length, pages.data()) != 0) {
    return errnoError("mincore", errno);
  }
  uint64_t resident = 0;
  for (unsigned char p : pages) resident += (p & 1) ? pageSize : 0;
  return resident;
}

}  // namespace

core::Result<uint64_t> HeapBytesInUse() {
  // A sanitizer's allocator serves every allocation, and the C library's statistics would then
  // describe an allocator nobody uses.
  if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 info = mallinfo2();
  const uint64_t bytes = static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd);
  // The agent always holds some heap: nothing at all means the allocator keeps no statistics.
  if (bytes == 0) return core::Error::New("the allocator reports no heap statistics");
  return bytes;
}

core::Result<uint64_t> StackBytesInUse() {
  auto mappings = readMappings();
  if (!mappings.ok()) return mappings.error();
  const auto inMapping = [&](uintptr_t sp) -> const Range* {
    for (const auto& r : *mappings) {
      if (sp >= r.first && sp < r.second) return &r;
    }
    return nullptr;
  };

  const long self = static_cast<long>(gettid());
  const int marker = 0;
  std::set<Range> stacks;
  for (long tid : threadIDs()) {
    uintptr_t sp = 0;
    if (tid == self) {
      sp = reinterpret_cast<uintptr_t>(&marker);
    } else if (!stackPointerOf(tid, sp)) {
      continue;  // the thread ended meanwhile, or never left a CPU while asked
    }
    if (const Range* r = inMapping(sp)) stacks.insert(*r);
  }
  if (stacks.empty()) return core::Error::New("no thread stack found in /proc/self/maps");

  const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  uint64_t total = 0;
  for (const auto& r : stacks) {
    auto bytes = residentBytes(r, pageSize);
    if (!bytes.ok()) return bytes.error();
    total += *bytes;
  }
  return total;
}

}  // namespace ostrel::platform
