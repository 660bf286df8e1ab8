#include <atomic>
#include <thread>

#include "agent/config/config.h"
#include "agent/config/config_fixture.h"
#include "core/log.h"

namespace ostrel::agent::config {
namespace {

using testing::ConfigFixture;
namespace fs = std::filesystem;

class UpkeepTest : public ConfigFixture {
 protected:
  // One start of a role other than install.
  core::Error start() {
    ResetForTest();
    RestoreOldConfIfNeeded();
    if (core::Error err = ReadConfig()) return err;
    UpgradeConfigFile();
    return {};
  }
};

TEST_F(UpkeepTest, PrimaryAndBackup) {
  struct Case {
    const char* name;
    const char* primary;  // nullptr: absent
    const char* backup;
    const char* wantAgentName;
    bool wantRestoreLog;
  };
  const Case cases[] = {
      {"both: primary wins and overwrites backup", "agentname: p\nroles: [x]\n", "agentname: b\nroles: [x]\n",
       "p", false},
      {"only backup: restored to primary", nullptr, "agentname: b\nroles: [x]\n", "b", true},
      {"only primary: copied to backup", "agentname: p\nroles: [x]\n", nullptr, "p", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "etc");
    fs::remove_all(root_ / "var");
    if (c.primary) write(primary(), c.primary);
    if (c.backup) write(backup(), c.backup);
    log::CaptureForTest capture;
    ASSERT_FALSE(start());
    EXPECT_EQ(GetString(kAgentName), c.wantAgentName);
    EXPECT_EQ(capture.WithMessage("No config file found, restoring from backup").size(),
              c.wantRestoreLog ? 1u : 0u);
    ASSERT_TRUE(fs::exists(primary()));
    ASSERT_TRUE(fs::exists(backup()));
    EXPECT_EQ(read(backup()), read(primary()));
    EXPECT_EQ(read(primary()), c.primary ? c.primary : c.backup);
  }
}

TEST_F(UpkeepTest, UpgradeAddsRolesAndRemovesObsoleteKeys) {
  struct Case {
    const char* name;
    const char* file;
    bool rewritten;
    bool collects;
  };
  const Case cases[] = {
      {"roles added", "IntakeKey: k\n", true, true},
      {"obsolete keys removed",
       "intakekey: k\nroles: [event-collector]\nSigningKey: s\npublickey: p\nprivatekey: q\n", true, true},
      {"nothing to do", "intakekey: k\nroles: [playbook-runner]\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "etc");
    fs::remove_all(root_ / "var");
    write(primary(), c.file);
    ASSERT_FALSE(start());
    const std::string text = read(primary());
    EXPECT_EQ(text != c.file, c.rewritten) << text;
    EXPECT_EQ(ShouldRunEventCollector(), c.collects);
    for (const char* gone : {"signingkey", "publickey", "privatekey"}) {
      EXPECT_EQ(text.find(gone), std::string::npos) << text;
      EXPECT_FALSE(IsSet(gone));
    }
    EXPECT_EQ(GetString(kIntakeKey), "k");
    // What was written reads back the same at the next start.
    ASSERT_FALSE(start());
    EXPECT_EQ(read(primary()), text);
    EXPECT_EQ(ShouldRunEventCollector(), c.collects);
  }
  EXPECT_EQ(GetStringSlice(kRoles), (std::vector<std::string>{"playbook-runner"}));
}

TEST_F(UpkeepTest, BackupCopyKeepsSecretsOwnerOnly) {
  write(primary(), "intakekey: k\nroles: [event-collector]\n");
  ASSERT_FALSE(start());
  EXPECT_EQ(mode(backup()), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(UpkeepTest, RestoreFromPreviousInstallation) {
  const fs::path old(OldSystemConfigDirectory());
  write(old / "config.yaml", "agentname: before\nroles: [x]\n");
  write(old / "agentid", "id-before");
  write(old / "sub" / "offsets.json", "{}");
  ASSERT_FALSE(start());
  EXPECT_EQ(ConfigFileUsed(), primary().string());
  EXPECT_EQ(GetString(kAgentName), "before");
  EXPECT_EQ(read(fs::path(ConfigDirectory()) / "agentid"), "id-before");
  EXPECT_EQ(read(fs::path(ConfigDirectory()) / "sub" / "offsets.json"), "{}");

  // An existing configuration directory is never touched.
  write(old / "config.yaml", "agentname: changed\nroles: [x]\n");
  ASSERT_FALSE(start());
  EXPECT_EQ(GetString(kAgentName), "before");
}

TEST_F(UpkeepTest, CopyDir) {
  const fs::path src = root_ / "src";
  write(src / "b.txt", "B");
  write(src / "a" / "inner.txt", "inner");
  fs::permissions(src / "b.txt", fs::perms::owner_read | fs::perms::group_read, fs::perm_options::replace);
  ASSERT_FALSE(CopyDir(src.string(), (root_ / "dst").string()));
  EXPECT_EQ(read(root_ / "dst" / "b.txt"), "B");
  EXPECT_EQ(read(root_ / "dst" / "a" / "inner.txt"), "inner");
  // Source bits plus owner read and write.
  EXPECT_EQ(mode(root_ / "dst" / "b.txt"),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // An existing destination file is an error and keeps its content.
  write(root_ / "dst2" / "b.txt", "mine");
  core::Error err = CopyDir(src.string(), (root_ / "dst2").string());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find((root_ / "dst2" / "b.txt").string()), std::string::npos) << err.Message();
  EXPECT_EQ(read(root_ / "dst2" / "b.txt"), "mine");
  // Parents before children, names in lexical order: "a" was copied before "b.txt" failed.
  EXPECT_TRUE(fs::exists(root_ / "dst2" / "a" / "inner.txt"));

  // Anything but files and directories stops the walk.
  fs::create_symlink("b.txt", src / "c-link");
  err = CopyDir(src.string(), (root_ / "dst3").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "CopyFS " + (src / "c-link").string() + ": invalid argument");

  EXPECT_TRUE(CopyDir((root_ / "absent").string(), (root_ / "dst4").string()));
  EXPECT_FALSE(fs::exists(root_ / "dst4"));
}

TEST_F(UpkeepTest, AgentID) {
  const fs::path file = fs::path(ConfigDirectory()) / "agentid";
  for (const char* content : {"agent-42\n", "", "x y"}) {
    write(file, content);
    auto id = GetAgentID();
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, content);  // unchanged: a newline stays
  }
  fs::remove(file);
  auto derived = GetAgentID();
  ASSERT_TRUE(derived.ok()) << derived.error().Message();
  EXPECT_EQ(derived->size(), 64u);
  EXPECT_EQ(derived->find_first_not_of("0123456789abcdef"), std::string::npos);
  // HMAC-SHA256 keyed with the machine identity over "OSTREL".
  EXPECT_EQ(AgentIDFromMachineID("abc"), "19306256ac5e5ba2810f2d64613bc79330e1809c4c7a386b1adeabd261dff5b6");
  EXPECT_EQ(AgentIDFromMachineID("0123456789abcdef0123456789abcdef"),
            "8d160c6071d293b893128d9173504dc822f209819f73385889bf9d7d6336d1eb");
}

TEST_F(UpkeepTest, DirectoriesExpandTheEnvironment) {
  EXPECT_EQ(ConfigDirectory(), root_.string() + "/etc/ostrel/endpoint-agent");
  EXPECT_EQ(InstallDirectory(), root_.string() + "/opt/ostrel/endpoint-agent");
  EXPECT_EQ(DataDirectory(), root_.string() + "/var/lib/ostrel/endpoint-agent");
  EXPECT_EQ(LogsDirectory(), root_.string() + "/var/log/ostrel/endpoint-agent");
  EXPECT_EQ(BackupConfigDirectory(), root_.string() + "/var/backups/ostrel/endpoint-agent");
  EXPECT_EQ(OldSystemConfigDirectory(), root_.string() + "/etc.old/ostrel/endpoint-agent");
  setenv("OSTREL_TEST_A", "x", 1);
  unsetenv("OSTREL_TEST_UNSET");
  EXPECT_EQ(ExpandEnv("$OSTREL_TEST_A.old/${OSTREL_TEST_A}/$OSTREL_TEST_UNSET/$/a$"), "x.old/x//$/a$");
  unsetenv("OSTREL_TEST_A");
}

TEST(HostIPsTest, InterfaceAddressFiltering) {
  struct Case {
    std::vector<std::string> in;
    IPList want;
  };
  const Case cases[] = {
      {{"127.0.0.1/8", "::1/128", "10.0.0.5/24"}, {"10.0.0.5"}},
      {{"fe80::1/64", "192.168.1.2/16"}, {"fe80::1", "192.168.1.2"}},
      {{"127.0.0.2/8", "::1"}, {"127.0.0.2"}},  // only the two exact loopbacks go
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(FilterInterfaceAddresses(c.in), c.want);
}

TEST(HostIPsTest, RefreshKeepsThePreviousListOnFailure) {
  RefreshHostIPs(
      [] { return core::Result<std::vector<std::string>>(std::vector<std::string>{"10.1.1.1/8"}); });
  EXPECT_EQ(*HostIPs(), IPList{"10.1.1.1"});
  log::CaptureForTest capture;
  RefreshHostIPs([] { return core::Result<std::vector<std::string>>(core::Error::New("no interfaces")); });
  EXPECT_EQ(*HostIPs(), IPList{"10.1.1.1"});
  EXPECT_EQ(capture.WithMessage("Impossible to retrieve interface IPs").size(), 1u);
}

TEST(HostIPsTest, UpdaterRefreshesUntilCancelledWhileReadersRead) {
  SetHostIPs({});
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      auto ips = HostIPs();
      ASSERT_TRUE(ips->empty() || ips->front().rfind("10.0.0.", 0) == 0);
    }
  });
  HostIPsUpdater(ctx, std::chrono::microseconds(100), [&, cancel = cancel] {
    int n = ++calls;
    if (n == 5) cancel();
    return core::Result<std::vector<std::string>>(
        std::vector<std::string>{"10.0.0." + std::to_string(n) + "/24"});
  });
  stop = true;
  reader.join();
  EXPECT_EQ(calls.load(), 5);
  EXPECT_EQ(*HostIPs(), IPList{"10.0.0.5"});
}

}  // namespace
}  // namespace ostrel::agent::config
