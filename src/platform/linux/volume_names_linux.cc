#include <string>
#include <string_view>

#include "platform/etw/linux/replay_etw.h"
#include "platform/volume_names.h"
#include "platform/whole_file.h"

namespace ostrel::platform {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The recorded host's table (see volume_names.h): device name, blanks, drive name.
class RecordedVolumeNames : public VolumeNames {
 public:
  explicit RecordedVolumeNames(std::filesystem::path table) : table_(std::move(table)) {}

  core::Result<std::string> DosName(std::string_view deviceName) override {
    auto text = ReadWholeFile(table_.string());
    if (!text.ok()) {
      return core::Error::Wrap("volume names are not available: " + text.error().Message(), text.error());
    }
    std::string_view rest = *text;
    for (int lineNo = 1; !rest.empty(); ++lineNo) {
      const size_t eol = rest.find('\n');
      const std::string_view line = trim(rest.substr(0, eol));
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      if (line.empty() || line.front() == '#') continue;
      size_t split = 0;
      while (split < line.size() && !isBlank(line[split])) ++split;
      const std::string_view device = line.substr(0, split);
      const std::string_view drive = trim(line.substr(split));
      if (drive.empty() || drive.find_first_of(" \t") != std::string_view::npos) {
        return core::Error::New(table_.string() + ":" + std::to_string(lineNo) +
                                ": expected a device name and a drive name");
      }
      if (device == deviceName) return std::string(drive);
    }
    return core::Error::New("no drive name for " + std::string(deviceName));
  }

 private:
  const std::filesystem::path table_;
};

}  // namespace

std::unique_ptr<VolumeNames> NewVolumeNames(const std::filesystem::path& dataDirectory) {
  return std::make_unique<RecordedVolumeNames>(dataDirectory / etw::kReplayDirectoryName / kVolumeTableName);
}

}  // namespace ostrel::platform
