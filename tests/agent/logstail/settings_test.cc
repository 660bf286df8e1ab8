#include "agent/logstail/settings.h"

#include <gtest/gtest.h>

#include "agent/config/config.h"

namespace ostrel::agent::logstail {
namespace {

using core::Value;

TEST(SettingsTest, MemberNamesMatchWithoutRegardToCase) {
  const Value v(Value::List{
      Value(Value::Map{{"FilePath", "/a/*.log"}, {"IntakeKey", "k1"}, {"Encoding", "UTF-16LE"}}),
      Value(Value::Map{{"filepath", "/b.log"}, {"INTAKEKEY", 12345}, {"other", Value::List{}}}),
  });
  auto entries = FileEntriesFromValue(v);
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].FilePath, "/a/*.log");
  EXPECT_EQ((*entries)[0].IntakeKey, "k1");
  EXPECT_EQ((*entries)[0].Encoding, "UTF-16LE");
  EXPECT_EQ((*entries)[1].FilePath, "/b.log");
  EXPECT_EQ((*entries)[1].IntakeKey, "12345");  // an unquoted YAML key of digits
  EXPECT_EQ((*entries)[1].Encoding, "");
  ASSERT_TRUE(FileEntriesFromValue(Value()).ok());
  EXPECT_TRUE(FileEntriesFromValue(Value())->empty());
}

TEST(SettingsTest, WrongShapesAreErrors) {
  EXPECT_EQ(FileEntriesFromValue(Value("x")).error().Message(), "LogFiles must be a list of records");
  EXPECT_EQ(FileEntriesFromValue(Value(Value::List{Value("x")})).error().Message(),
            "LogFiles must be a list of records");
  EXPECT_EQ(FileEntriesFromValue(Value(Value::List{Value(Value::Map{{"FilePath", Value::List{}}})}))
                .error()
                .Message(),
            "LogFiles entry 0: member \"FilePath\" must be a text");
}

TEST(SettingsTest, ReadsTheStore) {
  config::ResetForTest();
  config::Set(config::kLogFiles,
              Value(Value::List{Value(Value::Map{{"FILEPATH", "/c.log"}, {"intakeKey", "k"}})}));
  config::Set(config::kMaxNumEvents, 17);
  config::Set(config::kFlushInterval, "3s");
  config::Set(config::kSpoolMaxDirSize, 7);
  config::Set(config::kSpoolCleanerInterval, "2m");
  auto entries = FileEntriesFromConfig();
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].FilePath, "/c.log");
  EXPECT_EQ((*entries)[0].IntakeKey, "k");
  const auto pc = PipelineConfigFromConfig();
  EXPECT_EQ(pc.MaxNumEvents, 17);
  EXPECT_EQ(pc.FlushInterval, std::chrono::seconds(3));
  EXPECT_EQ(pc.MaxDirSize, 7);
  EXPECT_EQ(pc.CleanerInterval, std::chrono::minutes(2));
  EXPECT_EQ(pc.FilePath, config::JoinPath(config::DataDirectory(), "events"));
  EXPECT_EQ(pc.IntakeBatchURL, config::GetIntakeBatchURL());
  config::ResetForTest();
}

}  // namespace
}  // namespace ostrel::agent::logstail
