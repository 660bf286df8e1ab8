#include "agent/collectors/etw/providers/file.h"

#include <ctime>
#include <string_view>
#include <vector>

#include "agent/utils/filter.h"
#include "agent/utils/hashes.h"
#include "core/log.h"
#include "platform/file_metadata.h"
#include "platform/local_time.h"

namespace ostrel::agent::collectors::etw::providers {

namespace {

using utils::Condition;
using utils::ConditionContains;
using utils::ConditionEndsWith;
using utils::ConditionEquals;
using utils::ConditionStartsWith;

constexpr uint32_t kSystemProcessId = 4;
constexpr std::string_view kOwnProvider = "OSTREL-Endpoint";

struct FileEventKind {
  uint16_t id;
  std::string_view action;
  std::string_view type;
  uint16_t code;  // 0: none written
};

constexpr FileEventKind kFileEvents[] = {
    {26, "file-deleted", "deletion", 23},
    {27, "path-renamed", "change", 0},
    {30, "file-created", "creation", 11},
};

const FileEventKind* fileEventKind(uint16_t id) {
  for (const auto& k : kFileEvents) {
    if (k.id == id) return &k;
  }
  return nullptr;
}

// Events whose file exists once they are written, so that its content is worth reading.
bool describesNewFile(uint16_t id) { return id == 10 || id == 12 || id == 30; }

std::vector<Condition> conditions(utils::ConditionType type, std::initializer_list<std::string_view> values) {
  std::vector<Condition> out;
  for (std::string_view v : values) out.push_back({std::string(v), type});
  return out;
}

template <class... Lists>
std::vector<Condition> concat(Lists... lists) {
  std::vector<Condition> out;
  (out.insert(out.end(), lists.begin(), lists.end()), ...);
  return out;
}

// Matched against the lower-cased path: places where persistence, droppers and payloads live,
// and the file types they use, less the system's own noisy writers.
const std::vector<utils::ValueFilter>& pathFilters() {
  static const std::vector<utils::ValueFilter> kFilters{utils::ValueFilter{
      concat(
          conditions(ConditionContains,
                     {"\\start menu", "\\startup\\", "\\content.outlook\\", "\\downloads\\", "virtualstore"}),
          conditions(ConditionEndsWith,
                     {".application", ".appref-ms", ".bat", ".chm",  ".cmd",  ".cmdline", ".crx",  ".dmp",
                      ".docm",        ".dll",       ".exe", ".py",   ".pdf",  ".exe.log", ".jar",  ".jnlp",
                      ".jse",         ".hta",       ".job", ".pptm", ".ps1",  ".sct",     ".sys",  ".scr",
                      ".vbe",         ".vbs",       ".wsc", ".wsf",  ".xlsm", ".ocx",     "proj",  ".sln",
                      ".xls",         ".ppt",       ".rtf", ".vhd",  ".vhdx", ".iso",     ".xz",   ".img",
                      ".xll",         ".lnk",       ".msi", ".zip",  ".7z",   ".rar",     ".docx", ".xlsx",
                      ".one",         ".jsp",       ".php", ".asp",  ".aspx"}),
          conditions(ConditionStartsWith,
                     {"c:\\users\\default", "c:\\users\\public", "c:\\users\\desktop", "c:\\users\\documents",
                      "c:\\windows\\system32\\drivers", "c:\\windows\\syswow64\\drivers",
                      "c:\\windows\\system32\\grouppolicy\\machine\\scripts",
                      "c:\\windows\\system32\\grouppolicy\\user\\scripts", "c:\\windows\\system32\\wbem",
                      "c:\\windows\\syswow64\\wbem", "c:\\windows\\system32\\windowspowershell",
                      "c:\\windows\\syswow64\\windowspowershell", "c:\\windows\\tasks\\",
                      "c:\\windows\\system32\\tasks", "c:\\windows\\syswow64\\tasks",
                      "\\device\\harddiskvolumeshadowcopy", "c:\\windows\\apppatch\\custom", "c:\\temp",
                      "c:\\windows\\temp"})),
      concat(conditions(
                 ConditionEquals,
                 {"c:\\program files (x86)\\emet 5.5\\emet_service.exe",
                  "c:\\program files\\common files\\microsoft shared\\clicktorun\\officec2rclient.exe",
                  "c:\\windows\\system32\\smss.exe", "c:\\windows\\system32\\compattelrunner.exe",
                  "\\\\?\\c:\\windows\\system32\\wbem\\wmiadap.exe", "c:\\windows\\system32\\mobsync.exe"}),
             conditions(ConditionStartsWith,
                        {"c:\\windows\\system32\\driverstore\\temp\\",
                         "c:\\windows\\system32\\wbem\\performance\\", "c:\\windows\\installer\\",
                         "c:\\$windows.~bt\\sources\\", "c:\\windows\\winsxs\\amd64_microsoft-windows"}))}};
  return kFilters;
}

// Anything written to a user's temporary directory: droppers stage their payloads there whatever
// the file type.
bool inUserTempDirectory(std::string_view lowered) {
  return lowered.size() > 8 && lowered.starts_with("c:\\users\\") &&
         lowered.find("\\appdata\\local\\temp") != std::string_view::npos;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The first "\Device\HarddiskVolume" followed by digits, with all its digits: where it starts and
// how long it is (npos when there is none).
std::pair<size_t, size_t> findHardDiskVolume(std::string_view path) {
  static constexpr std::string_view kPrefix = "\\Device\\HarddiskVolume";
  for (size_t at = path.find(kPrefix); at != std::string_view::npos; at = path.find(kPrefix, at + 1)) {
    size_t end = at + kPrefix.size();
    while (end < path.size() && isDigit(path[end])) ++end;
    if (end > at + kPrefix.size()) return {at, end - at};
  }
  return {std::string_view::npos, 0};
}

std::unique_ptr<utils::bytecache::Cache> newFileCache(std::function<int64_t()> clock) {
  utils::bytecache::Config config;
  config.Shards = 2;
  config.LifeWindow = std::chrono::minutes(2);
  config.CleanWindow = std::chrono::seconds(1);
  config.MaxEntriesInWindow = 500;
  config.MaxEntrySize = 22;
  config.HardMaxCacheSize = 5;
  config.Logger = utils::bytecache::StdoutLogger();
  config.Clock = std::move(clock);
  auto cache = utils::bytecache::New(core::Context::Background(), std::move(config));
  if (!cache.ok()) {
    log::Error().Err(cache.error()).Msg("Impossible to instantiate file hash cache");
    return nullptr;
  }
  return std::move(*cache);
}

}  // namespace

FileProvider::FileProvider(ETWProvider base, FileProviderOptions options)
    : ETWProvider(std::move(base)),
      pid(options.Pid),
      volumes_(std::move(options.Volumes)),
      cache_(newFileCache(std::move(options.Clock))) {}

bool FileProvider::ValidateHeader(const ostrel::etw::EventHeader& header) const {
  if (header.ProcessID == pid || header.ProcessID == kSystemProcessId) return false;
  return ETWProvider::ValidateHeader(header);
}

bool FileProvider::ValidateProperties(const ostrel::etw::Event&, Properties& properties) const {
  for (const char* name : {"FileName", "FilePath"}) {
    const auto it = properties.find(name);
    if (it == properties.end() || !it->second.IsString()) continue;
    std::string cleaned = cleanPath(it->second.AsString());
    const std::string lowered = lowerASCII(cleaned);
    it->second = core::Value(std::move(cleaned));
    return utils::ValueMatchesFilter(core::Value(lowered), pathFilters()) || inUserTempDirectory(lowered);
  }
  log::Error().Any("properties", core::Value(properties)).Msg("Can't find any usable property in event");
  return false;
}

std::string FileProvider::cleanPath(std::string_view path) const {
  // Some events list several names; the last one is the file the event is about.
  const size_t semicolon = path.rfind(';');
  if (semicolon != std::string_view::npos) path.remove_prefix(semicolon + 1);
  return convertHardDiskToVolume(std::string(path));
}

std::string FileProvider::convertHardDiskToVolume(std::string path) const {
  const auto [at, length] = findHardDiskVolume(path);
  if (at == std::string::npos) return path;
  try {
    const std::string device = path.substr(at, length);
    std::string dosName;
    if (!cache_ || !cache_->GetInto(device, dosName)) {
      if (!volumes_) return path;
      auto looked = volumes_->DosName(device);
      if (!looked.ok()) return path;
      dosName = std::move(*looked);
      if (cache_) (void)cache_->Set(device, dosName);
    }
    // The first match is the first occurrence of the device name: the name ends at its digits.
    path.replace(at, length, dosName);
  } catch (const std::exception&) {
    // A path we cannot translate is still worth reporting as it was written.
  }
  return path;
}

void FileProvider::Format(event::ECSEvent& ev) const {
  const uint16_t id = ev.Action->ID;
  const FileEventKind* kind = fileEventKind(id);
  ev.Event->Provider.assign(kOwnProvider);
  ev.Event->Code = kind ? kind->code : 0;
  ev.Event->Category = {"file"};
  if (kind) {
    ev.Event->Type = {kind->type};
  } else {
    ev.Event->Type.clear();
  }
  ev.Event->Outcome.assign("success");

  Properties& properties = ev.Action->Properties;
  std::string& path = ev.File->Path;
  for (const char* name : {"FileName", "FilePath"}) {
    const auto it = properties.find(name);
    if (it == properties.end() || !it->second.IsString()) continue;
    path.assign(it->second.AsString());
    properties.erase(it);
  }
  ev.Event->Action.assign(kind ? kind->action : std::string_view());

  if (!path.empty() && describesNewFile(id) && !utils::IsPathExcluded(path)) setFileMetaInfo(ev, path);
}

void FileProvider::setFileMetaInfo(event::ECSEvent& ev, const std::string& path) const {
  auto meta = platform::StatFileMetadata(path);
  if (!meta.ok()) {
    log::Debug().Str("FilePath", path).Err(meta.error()).Msg("Impossible to stat file");
    return;
  }
  event::FileFields& file = *ev.File;
  if (meta->directory) {
    file.Type.assign("dir");
  } else {
    file.Type.assign("file");
    file.Size = static_cast<uint64_t>(meta->size);
    if (meta->size <= kMaxHashedFileSize) {
      auto hashes = cache_ ? utils::ComputeHashWithCache(path, *cache_) : utils::CalculateFileHashes(path);
      if (hashes.ok()) {
        file.Hash->MD5 = std::move(hashes->MD5);
        file.Hash->SHA1 = std::move(hashes->SHA1);
        file.Hash->SHA256 = std::move(hashes->SHA256);
      }
    }
  }
  if (std::string owner = getOwnerSID(path); !owner.empty()) ev.User->ID = std::move(owner);
  file.MTime = localFileTime(meta->modTimeNanos);
  file.Mode = windowsFileMode(meta->directory, meta->readOnly);
}

std::string getOwnerSID(const std::string& path) {
  auto sid = platform::FileOwnerSID(path);
  return sid.ok() ? std::move(*sid) : std::string();
}

std::string localFileTime(int64_t unixNanos) {
  int64_t seconds = unixNanos / 1000000000;
  int64_t nanos = unixNanos % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  const std::tm local = platform::LocalTime(t);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string_view f = frac;
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  const long offset = platform::UtcOffsetSeconds(local, t);
  if (offset == 0) {
    out.push_back('Z');
  } else {
    const long abs = offset < 0 ? -offset : offset;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
    out += zone;
  }
  return out;
}

std::string windowsFileMode(bool directory, bool readOnly) {
  // The Windows stat knows only the read-only attribute: everyone may read, and write unless set;
  // directories may also be searched.
  constexpr uint32_t kModeDir = 0x80000000;
  uint32_t mode = readOnly ? 0444 : 0666;
  if (directory) mode = kModeDir | (mode | 0111);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04o", mode);
  return buf;
}

}  // namespace ostrel::agent::collectors::etw::providers
