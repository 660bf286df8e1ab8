#include "agent/utils/copy_file.h"

#include <fmt/format.h>

#include <filesystem>

#include "core/errorf.h"
#include "core/log.h"
#include "platform/plain_file.h"

namespace ostrel::agent::utils {
namespace {

using platform::FileStatus;
using platform::OpenMode;
using platform::PlainFile;

core::Error pathError(std::string_view op, const std::string& path, int err) {
  return core::Error::WithCode(fmt::format("{} {}: {}", op, path, platform::SystemErrorText(err)), err);
}

bool isType(uint32_t mode, uint32_t type) { return (mode & platform::kModeTypeMask) == type; }

core::Error copyFileContents(const std::string& source, const std::string& destination) {
  PlainFile in;
  if (const int code = in.Open(source, OpenMode::kRead)) return pathError("open", source, code);
  core::Error result;
  FileStatus st;
  if (const int code = in.Stat(st)) {
    result = core::Errorf("failed to retrieve stats for file: {}, err: {}", source,
                          pathError("stat", source, code));
  } else {
    PlainFile out;
    if (const int code = out.Open(destination, OpenMode::kWriteTruncate, st.mode & 07777)) {
      result = pathError("open", destination, code);
    } else {
      char buf[64 * 1024];
      for (;;) {
        size_t n = 0;
        if (const int code = in.Read(buf, sizeof buf, n)) {
          result = pathError("read", source, code);
          break;
        }
        if (n == 0) break;
        size_t written = 0;
        if (const int code = out.WriteAll(std::string_view(buf, n), written)) {
          result = pathError("write", destination, code);
          break;
        }
      }
      if (!result) {
        if (const int code = out.Sync()) result = pathError("sync", destination, code);
      }
      if (const int code = out.Close(); code != 0 && !result) result = pathError("close", destination, code);
    }
  }
  if (const int code = in.Close())
    log::Error().Err(pathError("close", source, code)).Msg("Error closing the file");
  return result;
}

}  // namespace

std::string modeText(unsigned mode) {
  std::string s(10, '-');
  if (isType(mode, platform::kModeDirectory))
    s[0] = 'd';
  else if (isType(mode, platform::kModeSymlink))
    s[0] = 'L';
  else if (isType(mode, platform::kModeFifo))
    s[0] = 'p';
  else if (isType(mode, platform::kModeSocket))
    s[0] = 'S';
  else if (isType(mode, platform::kModeCharDevice))
    s[0] = 'c';
  else if (isType(mode, platform::kModeBlockDevice))
    s[0] = 'D';
  static const char* kRwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if (mode & (1u << (8 - i))) s[static_cast<size_t>(i + 1)] = kRwx[i];
  }
  return s;
}

core::Error CopyFile(const std::string& source, const std::string& destination) {
  FileStatus src;
  if (const int code = platform::StatPath(source, src)) return pathError("stat", source, code);
  if (!isType(src.mode, platform::kModeRegular)) {
    return core::Error::New(fmt::format("CopyFile: non-regular source file {} ({})",
                                        std::filesystem::path(source).filename().string(),
                                        core::Quote(modeText(src.mode))));
  }
  FileStatus dst;
  if (const int code = platform::StatPath(destination, dst)) {
    if (!platform::IsNotFoundCode(code)) return pathError("stat", destination, code);
    return copyFileContents(source, destination);
  }
  if (!isType(dst.mode, platform::kModeRegular)) {
    return core::Error::New(fmt::format("CopyFile: non-regular destination file {} ({})",
                                        std::filesystem::path(destination).filename().string(),
                                        core::Quote(modeText(dst.mode))));
  }
  if (src.device == dst.device && src.inode == dst.inode) return {};
  return copyFileContents(source, destination);
}

}  // namespace ostrel::agent::utils
