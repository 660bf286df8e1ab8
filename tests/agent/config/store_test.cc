#include <chrono>

#include "agent/config/config.h"
#include "agent/config/config_fixture.h"
#include "core/log.h"

namespace ostrel::agent::config {
namespace {

using testing::ConfigFixture;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class StoreTest : public ConfigFixture {};

TEST_F(StoreTest, TypedReadsWithCaseInsensitiveNestedKeys) {
  write(primary(),
        "IntakeKey: Abc\n"
        "LogLevel: DEBUG\n"
        "MaxNumEvents: 0x10\n"
        "Octal: 010\n"
        "Float: 2.9\n"
        "FlushInterval: 1m30s\n"
        "BareDuration: 1500\n"
        "BadDuration: soon\n"
        "DisableFileProvider: yes\n"
        "DisableNetworkProvider: \"T\"\n"
        "HashesExcludedPaths: [C:\\Temp, D:\\x]\n"
        "NoProxyDomains: a.example  b.example\n"
        "Outer:\n"
        "  Inner:\n"
        "    Deep: value\n"
        "LogFiles:\n"
        "  - Path: /var/log/x.log\n"
        "    IntakeKey: k\n");
  ASSERT_FALSE(ReadConfig());
  EXPECT_EQ(ConfigFileUsed(), primary().string());
  EXPECT_EQ(GetString("INTAKEKEY"), "Abc");
  EXPECT_EQ(GetLowerString("intakekey"), "abc");
  EXPECT_EQ(GetString(kLogLevel), "DEBUG");
  EXPECT_EQ(GetInt(kMaxNumEvents), 16);
  EXPECT_EQ(GetInt("octal"), 8);
  EXPECT_EQ(GetInt("float"), 2);
  EXPECT_EQ(GetDuration(kFlushInterval), 90s);
  EXPECT_EQ(GetDuration("bareduration"), 1500ns);
  EXPECT_EQ(GetDuration("badduration"), 0ns);
  EXPECT_TRUE(GetBool(kDisableFileProvider));
  EXPECT_TRUE(GetBool(kDisableNetworkProvider));
  EXPECT_EQ(GetStringSlice(kHashesExcludedPaths), (std::vector<std::string>{"C:\\Temp", "D:\\x"}));
  EXPECT_EQ(GetStringSlice(kNoProxyDomains), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(GetString("outer.INNER.deep"), "value");
  // Record members inside lists keep their case for the reader that decodes them.
  core::Value files = Get(kLogFiles);
  ASSERT_TRUE(files.IsList());
  ASSERT_TRUE(files.AsList()[0].IsMap());
  EXPECT_EQ(files.AsList()[0].AsMap().count("Path"), 1u);

  // Missing keys read as zero values.
  EXPECT_EQ(GetString("absent"), "");
  EXPECT_FALSE(GetBool("absent"));
  EXPECT_EQ(GetInt("absent"), 0);
  EXPECT_TRUE(GetStringSlice("absent").empty());
  EXPECT_EQ(GetDuration("absent"), 0ns);
}

TEST_F(StoreTest, PrecedenceIsSetThenEnvironmentThenFile) {
  write(primary(), "serverurl: https://file.example\nregion: usa1\ncncenabled: false\n");
  ASSERT_FALSE(ReadConfig());
  EXPECT_EQ(GetServerURL(), "https://file.example");
  setenv("SERVERURL", "https://env.example", 1);
  setenv("CNCENABLED", "true", 1);
  EXPECT_EQ(GetServerURL(), "https://env.example");
  EXPECT_TRUE(ShouldRunCnC());
  setenv("SERVERURL", "", 1);  // empty counts as unset
  EXPECT_EQ(GetServerURL(), "https://file.example");
  setenv("SERVERURL", "https://env.example", 1);
  Set("ServerURL", "https://set.example");
  EXPECT_EQ(GetServerURL(), "https://set.example");
  // Only the three bound keys follow the environment.
  setenv("REGION", "eur2", 1);
  EXPECT_EQ(GetString(kRegion), "usa1");
  unsetenv("REGION");
}

TEST_F(StoreTest, ServerAndIntakeURLsFromRegion) {
  const std::string def(DefaultRegion());
  std::string upperDefault = def;
  for (char& c : upperDefault) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string region, server, intake;
  };
  const Case cases[] = {
      {"", "https://app.ostrel.example/api", "https://intake.ostrel.example/batch"},
      {upperDefault, "https://app.ostrel.example/api", "https://intake.ostrel.example/batch"},
      {"USA1", "https://app.usa1.ostrel.example/api", "https://intake.usa1.ostrel.example/batch"},
      {"zzz9", "https://app.zzz9.ostrel.example/api",
       "https://intake.zzz9.ostrel.example/api/v1/intake-http/batch"},
  };
  for (const Case& c : cases) {
    ResetForTest();
    Set(kRegion, c.region);
    EXPECT_EQ(GetServerURL(), c.server) << c.region;
    EXPECT_EQ(GetIntakeBatchURL(), c.intake) << c.region;
  }
  Set(kIntakeBatchURL, "https://given.example/batch");
  EXPECT_EQ(GetIntakeBatchURL(), "https://given.example/batch");
  setenv("INTAKEBATCHURL", "https://env.example/batch", 1);
  ResetForTest();
  EXPECT_EQ(GetIntakeBatchURL(), "https://env.example/batch");
}

TEST_F(StoreTest, RoleSwitches) {
  struct Case {
    const char* yaml;
    bool collector, cnc;
  };
  const Case cases[] = {
      {"intakekey: k\nroles: [event-collector]\n", true, false},
      {"intakekey: k\nroles: [Event-Collector]\n", false, false},  // exact, case-sensitive
      {"roles: [event-collector]\n", false, false},                // no intake key
      {"intakekey: k\nroles: [playbook-runner]\n", false, true},
      {"cncenabled: true\n", false, true},
      {"intakekey: k\nroles: [event-collector, playbook-runner]\n", true, true},
  };
  for (const Case& c : cases) {
    write(primary(), c.yaml);
    ResetForTest();
    ASSERT_FALSE(ReadConfig());
    EXPECT_EQ(ShouldRunEventCollector(), c.collector) << c.yaml;
    EXPECT_EQ(ShouldRunCnC(), c.cnc) << c.yaml;
  }
}

TEST_F(StoreTest, SearchOrderAndMissingFile) {
  core::Error err = ReadConfig();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Config File \"config\" Not Found"), std::string::npos);

  // Later directories in the search order lose to earlier ones.
  write(fs::path(OldSystemConfigDirectory()) / "config.yaml", "agentname: old\n");
  ASSERT_FALSE(ReadConfig());
  EXPECT_EQ(GetString(kAgentName), "old");
  write(root_ / "cwd" / "config.yml", "agentname: cwd\n");
  ASSERT_FALSE(ReadConfig());
  EXPECT_EQ(GetString(kAgentName), "cwd");
  // Within one directory, json comes before yaml, and either is parsed as YAML.
  write(primary(), "agentname: yaml\n");
  write(fs::path(ConfigDirectory()) / "config.json", "{\"AgentName\": \"json\"}");
  ASSERT_FALSE(ReadConfig());
  EXPECT_EQ(GetString(kAgentName), "json");

  // CustomConfigPath counts once the store holds it, with environment references expanded.
  setenv("OSTREL_TEST_CUSTOM", (root_ / "custom").c_str(), 1);
  write(root_ / "custom" / "config", "agentname: custom\n");
  Set(kCustomConfigPath, "$OSTREL_TEST_CUSTOM");
  ASSERT_FALSE(ReadConfig());
  EXPECT_EQ(GetString(kAgentName), "custom");
  unsetenv("OSTREL_TEST_CUSTOM");
}

TEST_F(StoreTest, UnparsableFileIsAnError) {
  write(primary(), "a: [unclosed\n");
  core::Error err = ReadConfig();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("While parsing config:", 0), 0u) << err.Message();
}

// A few hundred bytes of aliases stand for a tree no memory holds; they are refused, not read out.
TEST_F(StoreTest, DocumentsThatExpandBeyondTheBoundsAreRefused) {
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 8; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 9; ++k) laughs += (k ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  std::string deep = "a: &n0 [x]\n";
  for (int i = 1; i < 70; ++i) {
    deep += "b" + std::to_string(i) + ": &n" + std::to_string(i) + " [*n" + std::to_string(i - 1) + "]\n";
  }
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"aliases of aliases", laughs, "While parsing config: the document holds more than 100000 values"},
      {"aliases nested in aliases", deep, "While parsing config: the document nests deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    write(primary(), c.text);
    core::Error err = ReadConfig();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.error) << c.name;
  }
  // Aliases within the bounds read as the values they name.
  write(primary(), "base: &roles [event-collector]\nroles: *roles\n");
  ASSERT_FALSE(ReadConfig());
  EXPECT_EQ(Get(kRoles), core::Value(core::Value::List{"event-collector"}));
}

TEST_F(StoreTest, WriteConfigWritesPrimaryThenBackupWithLowercaseKeys) {
  Set("IntakeKey", "secret");
  Set("Token", "0123");   // must stay a text, not the number 83
  Set(kAgentName, "no");  // must stay a text, not the boolean false
  Set(kRoles, core::Value::List{"event-collector"});
  Set(kFlushInterval, "5s");
  Set(kDisableAutoUpdate, true);
  ASSERT_FALSE(WriteConfig());
  for (const fs::path& p : {primary(), backup()}) {
    ASSERT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(mode(p), fs::perms::owner_read | fs::perms::owner_write) << p;
    EXPECT_EQ(read(p), read(primary()));
  }
  const std::string text = read(primary());
  EXPECT_NE(text.find("intakekey: secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("IntakeKey"), std::string::npos) << text;
  EXPECT_EQ(fs::status(ConfigDirectory()).permissions() & fs::perms::mask, fs::perms::owner_all);

  ResetForTest();
  ASSERT_FALSE(ReadConfig());
  EXPECT_EQ(GetString(kToken), "0123");
  EXPECT_EQ(GetString(kAgentName), "no");
  EXPECT_EQ(GetDuration(kFlushInterval), 5s);
  EXPECT_TRUE(GetBool(kDisableAutoUpdate));
  EXPECT_EQ(GetStringSlice(kRoles), (std::vector<std::string>{"event-collector"}));

  // Without a secret, the configuration keeps the usual copy mode.
  ResetForTest();
  Set(kAgentName, "host-1");
  ASSERT_FALSE(WriteConfig());
  EXPECT_EQ(mode(primary()),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(StoreTest, WriteConfigFailsWhenThePrimaryCannotBeWritten) {
  // A file where the configuration directory should be.
  write(ConfigDirectory(), "not a directory");
  log::CaptureForTest capture;
  Set(kIntakeKey, "k");
  EXPECT_TRUE(WriteConfig());
  EXPECT_EQ(capture.WithMessage("Impossible to create the directories to move the config file to").size(),
            1u);
  EXPECT_FALSE(fs::exists(backup()));
}

}  // namespace
}  // namespace ostrel::agent::config
