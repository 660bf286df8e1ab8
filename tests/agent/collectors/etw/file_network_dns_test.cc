// The file, network and DNS providers, driven by recorded events through the collector's
// processEvent: header and property filters, formatting, and the records that reach the events
// channel. tests/fixtures/etw/file_network_dns.jsonl holds the recording most tests read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent/collectors/etw/providers/dns.h"
#include "agent/collectors/etw/providers/file.h"
#include "agent/collectors/etw/providers/network.h"
#include "agent/collectors/etw/replay_support.h"
#include "agent/config/config.h"
#include "core/log.h"
#include "platform/fake/volume_names_fake.h"
#include "platform/volume_names.h"

namespace ostrel::agent::collectors::etw {
namespace {

namespace fs = std::filesystem;
using providers::DNSProvider;
using providers::FileProvider;
using providers::FileProviderOptions;
using providers::NetworkProvider;
using providers::NewETWProvider;
using testing::At;
using testing::NumberAt;
using testing::TextAt;
using testing::TextsAt;

constexpr uint32_t kAgentPid = 777;
constexpr char kFileGuid[] = "{EDD08927-9CC4-4E65-B970-C2560FB5C289}";
constexpr char kFixture[] = "file_network_dns.jsonl";

// A recorded line for the kernel file provider.
std::string fileLine(int eventId, uint32_t pid, const std::string& property, const std::string& path) {
  std::string escaped;
  for (char c : path) {
    if (c == '\\' || c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return R"({"session":"Generic.User.Tracing.Session","provider_name":"Microsoft-Windows-Kernel-File","provider_guid":")" +
         std::string(kFileGuid) + R"(","event_id":)" + std::to_string(eventId) +
         R"(,"level":4,"keywords":"0x8000000000001000","process_id":)" + std::to_string(pid) +
         R"(,"thread_id":9,"timestamp":"2026-11-02T09:15:00Z","properties":{")" + property + R"(":")" +
         escaped + R"("}})";
}

class FileNetworkDNSTest : public testing::ReplayedEvents {
 protected:
  void SetUp() override {
    ReplayedEvents::SetUp();
    volumes_->Set(R"(\Device\HarddiskVolume3)", "C:");
    volumes_->Set(R"(\Device\HarddiskVolume1)", "D:");
    auto base = NewETWProvider("Microsoft-Windows-Kernel-File", kFileGuid, 0x1C00, {26, 27, 30});
    ASSERT_TRUE(base.ok());
    FileProviderOptions fileOptions;
    fileOptions.Pid = kAgentPid;
    fileOptions.Volumes = volumes_;
    fileOptions.Clock = [this] { return now_.load(); };
    file_ = std::make_unique<FileProvider>(std::move(*base), std::move(fileOptions));
    auto net = NewETWProvider("Microsoft-Windows-Kernel-Network", "{7DD42A49-5329-4832-8DFD-43D979153A88}", 0,
                              {12, 15, 28, 31, 42, 58});
    ASSERT_TRUE(net.ok());
    network_ = std::make_unique<NetworkProvider>(std::move(*net));
    auto dns =
        NewETWProvider("Microsoft-Windows-DNS-Client", "{1c95126e-7eea-49a9-a3fe-a378b03ddb4d}", 0, {3008});
    ASSERT_TRUE(dns.ok());
    dns_ = std::make_unique<DNSProvider>(std::move(*dns));
  }

  const Provider& providerFor(const std::string& line) {
    if (line.find("Kernel-File") != std::string::npos) return *file_;
    if (line.find("Kernel-Network") != std::string::npos) return *network_;
    return *dns_;
  }

  // Hands each recorded line to processEvent, as the user session's callback would, and returns
  // the records that reached the events channel.
  std::vector<core::Value> feed(const std::vector<std::string>& lines) {
    std::vector<core::Value> out;
    for (const auto& line : lines) {
      for (auto& record : Deliver(providerFor(line), line)) out.push_back(std::move(record));
    }
    return out;
  }

  // The fixture's records of one provider, keyed by the member at `key`, "#" and their event.code
  // (-1: none).
  std::map<std::string, core::Value> recorded(const std::string& provider, std::string_view key) {
    std::vector<std::string> lines;
    for (auto& l : testing::EtwFixtureLines(kFixture)) {
      if (l.find(provider) != std::string::npos) lines.push_back(l);
    }
    EXPECT_FALSE(lines.empty()) << "no fixture lines of " << provider << " in " << kFixture;
    std::map<std::string, core::Value> out;
    for (auto& r : feed(lines)) {
      std::string k;
      const core::Value* x = At(r, key);
      if (x && x->IsString()) k = x->AsString();
      if (x && (x->IsInt() || x->IsUint())) k = std::to_string(NumberAt(r, key));
      k += "#" + std::to_string(NumberAt(r, "event.code"));
      EXPECT_EQ(out.count(k), 0u) << k;
      out.emplace(k, std::move(r));
    }
    return out;
  }

  std::shared_ptr<platform::fake::FakeVolumeNames> volumes_ =
      std::make_shared<platform::fake::FakeVolumeNames>();
  std::atomic<int64_t> now_{1'800'000'000};
  std::unique_ptr<FileProvider> file_;
  std::unique_ptr<NetworkProvider> network_;
  std::unique_ptr<DNSProvider> dns_;
};

TEST_F(FileNetworkDNSTest, RecordedFileEventsGetDrivePathsAndOnlyPathsOfInterestPass) {
  const auto files = recorded("Kernel-File", "file.path");
  // file.path#event code: created 11, deleted 23, renamed none.
  const struct {
    std::string key, action, type, directory, name, drive;
    int64_t code;
  } want[] = {
      {R"(C:\Users\bob\Downloads\invoice.exe#11)", "file-created", "creation", R"(C:\Users\bob\Downloads\)",
       "invoice.exe", "C", 11},
      // Two names separated by ";": the last one counts, and it is in the user's temporary
      // directory, so even a .txt is reported.
      {R"(C:\Users\bob\AppData\Local\Temp\stage.txt#11)", "file-created", "creation",
       R"(C:\Users\bob\AppData\Local\Temp\)", "stage.txt", "C", 11},
      // A shadow copy is no hard-disk volume: it keeps its device path, and passes as a shadow copy.
      {R"(\Device\HarddiskVolumeShadowCopy1\Windows\System32\config\SAM#11)", "file-created", "creation",
       R"(\Device\HarddiskVolumeShadowCopy1\Windows\System32\config\)", "SAM", "", 11},
      {R"(D:\Tools\setup.msi#11)", "file-created", "creation", R"(D:\Tools\)", "setup.msi", "D", 11},
      {R"(C:\Users\bob\Downloads\invoice.exe#23)", "file-deleted", "deletion", R"(C:\Users\bob\Downloads\)",
       "invoice.exe", "C", 23},
      {R"(C:\Users\bob\Desktop\report.docx#-1)", "path-renamed", "change", R"(C:\Users\bob\Desktop\)",
       "report.docx", "C", -1},
  };
  std::string keys;
  for (const auto& [k, v] : files) keys += k + "\n";
  ASSERT_EQ(files.size(), std::size(want)) << keys;
  for (const auto& w : want) {
    ASSERT_EQ(files.count(w.key), 1u) << w.key << " in\n" << keys;
    const core::Value& r = files.at(w.key);
    EXPECT_EQ(TextAt(r, "event.provider"), "OSTREL-Endpoint");
    EXPECT_EQ(NumberAt(r, "event.code"), w.code) << w.key << " (a rename has no code)";
    EXPECT_EQ(TextAt(r, "event.action"), w.action);
    EXPECT_EQ(TextsAt(r, "event.category"), std::vector<std::string>{"file"});
    EXPECT_EQ(TextsAt(r, "event.type"), std::vector<std::string>{w.type});
    EXPECT_EQ(TextAt(r, "event.outcome"), "success");
    EXPECT_EQ(TextAt(r, "file.directory"), w.directory);
    EXPECT_EQ(TextAt(r, "file.name"), w.name);
    EXPECT_EQ(TextAt(r, "file.drive_letter"), w.drive);
    EXPECT_EQ(At(r, "action.properties.FileName"), nullptr) << "moved onto file.path";
    EXPECT_EQ(At(r, "action.properties.FilePath"), nullptr) << "moved onto file.path";
    // The recorded host's files are not this host's: nothing to stat here.
    EXPECT_EQ(At(r, "file.hash"), nullptr);
  }
  // Left out: a .txt in the user's music (no place or type of interest), and the System
  // process's own write of a driver.
  for (const auto& [k, v] : files) {
    EXPECT_EQ(k.find("notes.txt"), std::string::npos);
    EXPECT_EQ(k.find("update.sys"), std::string::npos);
  }
  EXPECT_EQ(volumes_->Lookups(), 2) << "each volume is looked up once, then cached";
}

TEST_F(FileNetworkDNSTest, FileEventsOfTheAgentAndOfTheSystemProcessAreDroppedByHeader) {
  const std::string path = R"(\Device\HarddiskVolume3\Users\bob\Downloads\x.exe)";
  EXPECT_TRUE(feed({fileLine(30, kAgentPid, "FileName", path)}).empty());
  EXPECT_TRUE(feed({fileLine(30, 4, "FileName", path)}).empty());
  EXPECT_EQ(api_->FormatCalls(), 0u) << "dropped before any property is decoded";
  const auto kept = feed({fileLine(30, 4120, "FileName", path)});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(TextAt(kept[0], "file.path"), R"(C:\Users\bob\Downloads\x.exe)");
}

TEST_F(FileNetworkDNSTest, PathFilterAndTemporaryDirectoryRule) {
  const struct {
    std::string path;
    bool reported;
  } cases[] = {
      {R"(C:\Users\bob\AppData\Local\Temp\x.txt)", true},
      {R"(C:\Users\bob\AppData\Local\Temp\sub\x)", true},
      {R"(C:\Users\bob\Music\x.txt)", false},
      {R"(C:\Users\bob\Music\x.PS1)", true},  // compared lower-cased
      {R"(C:\Windows\Temp\x.txt)", true},
      {R"(C:\Windows\Installer\x.msi)", false},  // an excluded place wins over an included type
      {R"(C:\Windows\System32\smss.exe)", false},
      {R"(\Device\HarddiskVolume3\ProgramData\Microsoft\Windows\Start Menu\Programs\a.url)", true},
      {R"(\Device\HarddiskVolume9\Users\bob\AppData\Local\Temp\x.txt)", false},  // no drive for volume 9
  };
  for (const auto& c : cases) {
    const auto records = feed({fileLine(30, 4120, "FileName", c.path)});
    EXPECT_EQ(records.size(), c.reported ? 1u : 0u) << c.path;
  }
}

TEST_F(FileNetworkDNSTest, VolumeNamesAreCachedForTwoMinutesAndLookupFailuresKeepThePath) {
  const std::string path = R"(\Device\HarddiskVolume3\Users\bob\Downloads\x.exe)";
  EXPECT_EQ(TextAt(feed({fileLine(30, 4120, "FileName", path)}).at(0), "file.path"),
            R"(C:\Users\bob\Downloads\x.exe)");
  volumes_->Set(R"(\Device\HarddiskVolume3)", "E:");  // the volume is mounted elsewhere now
  EXPECT_EQ(TextAt(feed({fileLine(27, 4120, "FilePath", path)}).at(0), "file.path"),
            R"(C:\Users\bob\Downloads\x.exe)")
      << "still the cached drive";
  now_ += 121;
  file_->cache()->CleanUp();
  EXPECT_EQ(TextAt(feed({fileLine(27, 4120, "FilePath", path)}).at(0), "file.path"),
            R"(E:\Users\bob\Downloads\x.exe)");
  EXPECT_EQ(volumes_->Lookups(), 2);

  now_ += 121;
  file_->cache()->CleanUp();
  volumes_->SetFailure(core::Error::New("FilterGetDosName failed"));
  EXPECT_EQ(TextAt(feed({fileLine(27, 4120, "FilePath", path)}).at(0), "file.path"), path);
  volumes_->SetFailure(core::Error());
  volumes_->SetFault(std::make_exception_ptr(std::runtime_error("lookup fault")));
  EXPECT_EQ(TextAt(feed({fileLine(27, 4120, "FilePath", path)}).at(0), "file.path"), path);
}

TEST_F(FileNetworkDNSTest, AnEventWithoutAPathIsLoggedAndDropped) {
  log::CaptureForTest logs;
  std::string line = fileLine(30, 4120, "FileName", "x");
  line.replace(line.find(R"("FileName":"x")"), 14, R"("FileName":{"Length":"3"})");
  EXPECT_TRUE(feed({line}).empty());
  const auto lines = logs.WithMessage("Can't find any usable property in event");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"error")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("properties":{"FileName":{"Length":"3"}})"), std::string::npos) << lines[0];
}

// A file this test writes, reported by its creation event: type, size, hashes, owner, local
// modification time and the mode in the Windows form.
class CreatedFileTest : public FileNetworkDNSTest {
 protected:
  void SetUp() override {
    FileNetworkDNSTest::SetUp();
    dir_ = root_ / "files";
    fs::create_directories(dir_);
    const char* tz = std::getenv("TZ");
    savedTZ_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (savedTZ_) {
      setenv("TZ", savedTZ_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    FileNetworkDNSTest::TearDown();
  }
  core::Value created(const fs::path& p) {
    auto records = feed({fileLine(30, 4120, "FileName", p.string())});
    EXPECT_EQ(records.size(), 1u) << p;
    return records.empty() ? core::Value() : records[0];
  }

  fs::path dir_;
  std::optional<std::string> savedTZ_;
};

TEST_F(CreatedFileTest, HashesOwnerTimeAndModeOfARealFile) {
  setenv("TZ", "<+0130>-1:30", 1);
  tzset();
  const fs::path file = dir_ / "payload.exe";
  std::ofstream(file) << "hello\n";
  struct timespec times[2] = {{0, UTIME_OMIT}, {1709626150, 250000000}};  // 2024-03-05T08:09:10.25Z
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  const core::Value r = created(file);
  EXPECT_EQ(TextAt(r, "file.type"), "file");
  EXPECT_EQ(NumberAt(r, "file.size"), 6);
  EXPECT_EQ(TextAt(r, "file.hash.md5"), "b1946ac92492d2347c6235b4d2611184");
  EXPECT_EQ(TextAt(r, "file.hash.sha1"), "f572d396fae9206628714fb2ce00f72e94f2258f");
  EXPECT_EQ(TextAt(r, "file.hash.sha256"),
            "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03");
  EXPECT_EQ(TextAt(r, "user.id"), "S-1-22-1-" + std::to_string(getuid()));
  EXPECT_EQ(TextAt(r, "file.mtime"), "2024-03-05T09:39:10.25+01:30");
  EXPECT_EQ(TextAt(r, "file.mode"), "0666");

  // Hashes come from the cache while the entry lives, even when the file changes meanwhile.
  std::ofstream(file) << "changed\n";
  EXPECT_EQ(TextAt(created(file), "file.hash.md5"), "b1946ac92492d2347c6235b4d2611184");

  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(TextAt(created(file), "file.mode"), "0444");

  const fs::path directory = dir_ / "bundle.zip";
  fs::create_directories(directory);
  const core::Value d = created(directory);
  EXPECT_EQ(TextAt(d, "file.type"), "dir");
  EXPECT_EQ(TextAt(d, "file.mode"), "20000000777");
  EXPECT_EQ(At(d, "file.size"), nullptr);
  EXPECT_EQ(At(d, "file.hash"), nullptr);
}

TEST_F(CreatedFileTest, NoHashesAboveOneHundredMiBNorMetadataForExcludedPathsOrOtherEvents) {
  const fs::path big = dir_ / "disk.iso";
  std::ofstream(big).close();
  fs::resize_file(big, providers::kMaxHashedFileSize + 1);  // sparse: costs no disk
  const core::Value b = created(big);
  EXPECT_EQ(NumberAt(b, "file.size"), providers::kMaxHashedFileSize + 1);
  EXPECT_EQ(At(b, "file.hash"), nullptr);
  EXPECT_EQ(TextAt(b, "file.mode"), "0666");

  const fs::path limit = dir_ / "limit.iso";
  std::ofstream(limit).close();
  fs::resize_file(limit, providers::kMaxHashedFileSize);
  EXPECT_EQ(TextAt(created(limit), "file.hash.md5").size(), 32u) << "100 MiB itself is hashed";

  const fs::path small = dir_ / "tool.exe";
  std::ofstream(small) << "x";
  const auto deleted = feed({fileLine(26, 4120, "FilePath", small.string())});
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(At(deleted[0], "file.type"), nullptr) << "only created files are described";

  config::Set(config::kHashesExcludedPaths, core::Value(core::Value::List{core::Value(dir_.string())}));
  const core::Value excluded = created(small);
  EXPECT_EQ(At(excluded, "file.type"), nullptr);
  EXPECT_EQ(At(excluded, "file.hash"), nullptr);
  EXPECT_EQ(At(excluded, "user.id"), nullptr);

  // A created file that is gone again by the time it is looked at: the event without metadata.
  const core::Value gone = created(dir_ / "gone" / "x.exe");
  EXPECT_EQ(TextAt(gone, "file.name"), "x.exe");
  EXPECT_EQ(At(gone, "file.type"), nullptr);
}

TEST(LocalFileTimeTest, LocalTimeWithItsOffset) {
  const char* tz = std::getenv("TZ");
  const std::optional<std::string> saved = tz ? std::optional<std::string>(tz) : std::nullopt;
  const struct {
    const char* tz;
    int64_t nanos;
    std::string want;
  } cases[] = {
      {"UTC0", 1709626150250000000, "2024-03-05T08:09:10.25Z"},
      {"<+01>-1", 1709626150250000000, "2024-03-05T09:09:10.25+01:00"},
      {"<-0530>5:30", 1709626150000000001, "2024-03-05T02:39:10.000000001-05:30"},
      {"<+01>-1", 1709626150000000000, "2024-03-05T09:09:10+01:00"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(providers::localFileTime(c.nanos), c.want) << c.tz;
  }
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(FileNetworkDNSTest, RecordedConnectionsFromTheInitiatorsSide) {
  const auto connections = recorded("Kernel-Network", "source.port");
  const struct {
    std::string key;  // source.port#event.code
    std::string sourceIP, destinationIP, transport, outcome;
    int64_t destinationPort;
  } want[] = {
      {"49811#3", "10.0.0.5", "93.184.216.34", "tcp", "unknown", 443},
      // Accepted: the peer that connected is the source.
      {"445#3", "10.0.0.9", "10.0.0.5", "tcp", "success", 49812},
      {"49813#3", "2001:db8::5", "2606:2800:220:1:248:1893:25c8:1946", "tcp", "unknown", 443},
      {"50123#3", "2001:db8::77", "2001:db8::5", "tcp", "success", 3389},
      {"53211#3", "10.0.0.5", "10.0.0.1", "udp", "success", 53},
      {"53212#3", "2001:db8::5", "2001:4860:4860::8888", "udp", "success", 53},
      // IPv6 loopback is kept; only 127.0.0.1 on both ends is dropped.
      {"53213#3", "::1", "::1", "udp", "success", 53},
  };
  std::string keys;
  for (const auto& [k, v] : connections) keys += k + "\n";
  ASSERT_EQ(connections.size(), std::size(want)) << keys;
  for (const auto& w : want) {
    ASSERT_EQ(connections.count(w.key), 1u) << w.key << " in\n" << keys;
    const core::Value& r = connections.at(w.key);
    EXPECT_EQ(TextAt(r, "event.provider"), "OSTREL-Endpoint");
    EXPECT_EQ(NumberAt(r, "event.code"), 3);
    EXPECT_EQ(TextAt(r, "event.action"), "connected-to");
    EXPECT_EQ(TextsAt(r, "event.category"), std::vector<std::string>{"network"});
    EXPECT_EQ(TextsAt(r, "event.type"), std::vector<std::string>{"connection"});
    EXPECT_EQ(TextAt(r, "event.outcome"), w.outcome) << w.key;
    EXPECT_EQ(TextAt(r, "network.transport"), w.transport) << w.key;
    EXPECT_EQ(TextAt(r, "source.ip"), w.sourceIP) << w.key;
    EXPECT_EQ(TextAt(r, "source.address"), w.sourceIP) << w.key;
    EXPECT_EQ(TextAt(r, "destination.ip"), w.destinationIP) << w.key;
    EXPECT_EQ(NumberAt(r, "destination.port"), w.destinationPort) << w.key;
    EXPECT_GT(NumberAt(r, "process.pid"), 0) << w.key;
    for (const char* moved : {"saddr", "daddr", "sport", "dport", "PID"}) {
      EXPECT_EQ(At(r, std::string("action.properties.") + moved), nullptr) << w.key << " " << moved;
    }
  }
}

TEST_F(FileNetworkDNSTest, APortThatIsNotDecimalStaysInTheProperties) {
  std::string line = testing::EtwFixtureLines("file_network_dns.jsonl").at(8);  // the first IPv4 connect
  ASSERT_NE(line.find(R"("sport":"49811")"), std::string::npos) << line;
  line.replace(line.find(R"("sport":"49811")"), 15, R"("sport":"0xC293")");
  const auto records = feed({line});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(TextAt(records[0], "action.properties.sport"), "0xC293");
  EXPECT_EQ(At(records[0], "source.port"), nullptr);
  EXPECT_EQ(TextAt(records[0], "source.ip"), "10.0.0.5");
}

TEST_F(FileNetworkDNSTest, RecordedQueriesWithAnswersStatusesAndExclusions) {
  const auto queries = recorded("DNS-Client", "dns.question.name");
  std::string keys;
  for (const auto& [k, v] : queries) keys += k + "\n";
  ASSERT_EQ(queries.size(), 6u) << keys
                                << "(localhost, a vendor telemetry host and a reverse lookup are left out)";

  const core::Value& chain = queries.at("www.example.org#22");
  EXPECT_EQ(TextAt(chain, "event.provider"), "OSTREL-Endpoint");
  EXPECT_EQ(TextAt(chain, "event.action"), "dns-query-result");
  EXPECT_EQ(TextsAt(chain, "event.type"), (std::vector<std::string>{"connection", "protocol"}));
  EXPECT_EQ(TextAt(chain, "dns.type"), "answer");
  EXPECT_EQ(TextAt(chain, "dns.question.type"), "A");
  EXPECT_EQ(NumberAt(chain, "dns.question.size_in_char"), 15);
  EXPECT_EQ(TextAt(chain, "dns.response_code"), "NOERROR");
  EXPECT_EQ(TextAt(chain, "event.outcome"), "success");
  // Windows writes two spaces after "type:"; one space reads the same.
  const core::Value* answers = At(chain, "dns.answers");
  ASSERT_TRUE(answers && answers->IsList()) << TextAt(chain, "action.properties.QueryResults");
  const struct {
    std::string data, name, type;
  } want[] = {
      {"www.example.org.edge.example.net", "www.example.org.edge.example.net", "CNAME"},
      {"edge.example.net.cdn.example.com", "edge.example.net.cdn.example.com", "CNAME"},
      {"93.184.215.14", "", "A"},
      {"93.184.215.15", "", "A"},
  };
  ASSERT_EQ(answers->AsList().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const core::Value& a = answers->AsList()[i];
    EXPECT_EQ(TextAt(a, "data"), want[i].data) << i;
    EXPECT_EQ(TextAt(a, "name"), want[i].name) << i;
    EXPECT_EQ(TextAt(a, "type"), want[i].type) << i;
  }
  EXPECT_EQ(TextsAt(chain, "dns.resolved_ip"), (std::vector<std::string>{"93.184.215.14", "93.184.215.15"}));
  EXPECT_EQ(At(chain, "action.properties.QueryResults"), nullptr);
  EXPECT_EQ(At(chain, "action.properties.QueryName"), nullptr);

  const core::Value& v6 = queries.at("ipv6.example.org#22");
  EXPECT_EQ(TextAt(v6, "dns.question.type"), "AAAA");
  EXPECT_EQ(TextsAt(v6, "dns.resolved_ip"),
            std::vector<std::string>{"2606:2800:21f:cb07:6820:80da:af6b:8b2c"});
  EXPECT_EQ(TextAt(At(v6, "dns.answers")->AsList().at(0), "type"), "AAAA");

  EXPECT_EQ(TextAt(queries.at("mail.example.org#22"), "dns.question.type"), "MX");
  EXPECT_EQ(TextAt(At(queries.at("mail.example.org#22"), "dns.answers")->AsList().at(0), "type"), "MX");

  const struct {
    std::string name, code, outcome;
  } statuses[] = {
      {"nosuchhost.example.invalid#22", "NXDOMAIN", "failure"},  // 9003
      {"slow.example.net#22", "UNKNOWN", "unknown"},             // 1460, a timeout, is no DNS code
      {"norecords.example.org#22", "NOERROR", "success"},        // 9501, no records
  };
  for (const auto& s : statuses) {
    const core::Value& r = queries.at(s.name);
    EXPECT_EQ(TextAt(r, "dns.response_code"), s.code) << s.name;
    EXPECT_EQ(TextAt(r, "event.outcome"), s.outcome) << s.name;
    EXPECT_EQ(At(r, "dns.answers"), nullptr) << s.name;
    EXPECT_EQ(At(r, "action.properties.QueryStatus"), nullptr) << s.name;
  }
}

TEST_F(FileNetworkDNSTest, AnswersThatSayNothingUsableAreSkipped) {
  std::string line = testing::EtwFixtureLines("file_network_dns.jsonl").at(16);  // the CNAME chain
  const std::string results =
      R"("QueryResults":"type:  5 www.example.org.edge.example.net;type: 5 edge.example.net.cdn.example.com;::ffff:93.184.215.14;::ffff:93.184.215.15;")";
  ASSERT_NE(line.find(results), std::string::npos) << line;
  line.replace(
      line.find(results), results.size(),
      R"("QueryResults":"type:5 glued.example.com; type:  99999 odd.example.com ;type:  5 a b;garbage; ;2001:DB8:0:0:0:0:0:1")");
  const auto records = feed({line});
  ASSERT_EQ(records.size(), 1u);
  const core::Value* answers = At(records[0], "dns.answers");
  ASSERT_TRUE(answers && answers->IsList());
  ASSERT_EQ(answers->AsList().size(), 2u);
  // An unknown type keeps its number.
  EXPECT_EQ(TextAt(answers->AsList()[0], "type"), "99999");
  EXPECT_EQ(TextAt(answers->AsList()[0], "data"), "odd.example.com");
  EXPECT_EQ(TextAt(answers->AsList()[1], "data"), "2001:db8::1");
  EXPECT_EQ(TextsAt(records[0], "dns.resolved_ip"), std::vector<std::string>{"2001:db8::1"});
}

}  // namespace
}  // namespace ostrel::agent::collectors::etw
