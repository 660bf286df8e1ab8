#include "agent/logging/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "agent/config/config.h"
#include "agent/logging/console_output.h"
#include "agent/logging/outputs.h"
#include "agent/logging/stack.h"
#include "core/timefmt.h"
#include "json/decoder.h"

namespace ostrel::agent::logging {
namespace {

namespace fs = std::filesystem;

class Sink : public log::Writer {
 public:
  void Write(log::Level, std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("logging-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("OSTREL_ROOT", root_.c_str(), 1);
    config::InitDirectories();
    config::ResetForTest();
    ResetOutputsForTest();
    previousLevel_ = log::GetLevel();
  }
  void TearDown() override {
    ResetOutputsForTest();
    log::SetLevel(previousLevel_);
    log::SetCallerEnabled(false);
    config::ResetForTest();
    ::unsetenv("OSTREL_ROOT");
    config::InitDirectories();
    fs::remove_all(root_);
  }
  fs::path root_;
  log::Level previousLevel_{};
};

TEST_F(LoggingTest, GetLogLevel) {
  struct Case {
    const char* value;
    log::Level want;
  } cases[] = {
      {"", log::Level::kInfo},
      {"WARN", log::Level::kWarn},
      {"verbose", log::Level::kInfo},
      {"-1", log::Level::kTrace},
      {"Debug", log::Level::kDebug},
      {"3", log::Level::kError},
      {"disabled", log::Level::kDisabled},
      {"128", log::Level::kInfo},
  };
  for (const auto& c : cases) {
    config::Set("LogLevel", std::string(c.value));
    EXPECT_EQ(getLogLevel(), c.want) << c.value;
  }
}

TEST_F(LoggingTest, TimeFractionIsTrimmedToOneToThreeDigits) {
  using namespace std::chrono;
  const auto base = sys_days(year(2024) / 3 / 5) + hours(8) + minutes(9) + seconds(10);
  struct Case {
    system_clock::duration frac;
    const char* want;
  } cases[] = {
      {milliseconds(500), "2024-03-05T08:09:10.5Z"},
      {milliseconds(0), "2024-03-05T08:09:10Z"},
      {milliseconds(250), "2024-03-05T08:09:10.25Z"},
      {milliseconds(123) + microseconds(999), "2024-03-05T08:09:10.123Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::FormatLogTime(base + c.frac), c.want);
}

// The line a user finds in agent.log at debug level with an error and its stack.
TEST_F(LoggingTest, DebugLinesCarryCallerAndErrorLinesTheirStack) {
  config::Set("LogLevel", std::string("debug"));
  auto sink = std::make_shared<Sink>();
  AddOutput(sink);
  ConfigureLogger(false, false);
  const int line = __LINE__ + 1;
  log::Error().Str("Path", "C:\\a").Stack().Err(core::Error::New("boom")).Msg("failed");
  log::Trace().Msg("below the level");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  std::regex shape(
      R"re(\{"level":"error","Path":"C:\\\\a","stack":\[\{"source":"logging_test.cc","line":"\d+","func":"[^"]*"\}(,\{[^{}]*\})*\],)re"
      R"re("error":"boom","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,3})?Z","caller":"[^"]*logging_test.cc:\d+","message":"failed"\}\n)re");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
  core::Value v;
  ASSERT_FALSE(json::Decode(lines[0], v));
  const auto& frame = v.Find("stack")->AsList().at(0);
  EXPECT_EQ(frame.Find("line")->AsString(), std::to_string(line));
  EXPECT_EQ(frame.Find("func")->AsString(), "TestBody");  // the function that logged
  EXPECT_EQ(v.Find("caller")->AsString(), std::string(__FILE__) + ":" + std::to_string(line));
  // Deeper frames exist (the test runner called us) and each has the three members.
  ASSERT_GT(v.Find("stack")->AsList().size(), 1u);
  for (const auto& f : v.Find("stack")->AsList()) {
    EXPECT_TRUE(f.Find("source") && f.Find("line") && f.Find("func")) << lines[0];
  }

  // At info there is no caller, and a stack without an error adds nothing.
  config::Set("LogLevel", std::string("info"));
  ConfigureLogger(false, false);
  log::Info().Stack().Msg("plain");
  EXPECT_EQ(sink->Lines().back().find("caller"), std::string::npos);
  EXPECT_EQ(sink->Lines().back().find("stack"), std::string::npos);
}

TEST_F(LoggingTest, FileOutputGoesToLogsDirectoryOwnerOnly) {
  ConfigureLogger(false, true);
  log::Info().Int("status_code", 200).Msg("to the file");
  const fs::path file = fs::path(config::LogsDirectory()) / "agent.log";
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(content.find(R"("status_code":200,"time":)"), std::string::npos) << content;
  EXPECT_NE(content.find(R"("message":"to the file"})"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(config::LogsDirectory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggingTest, UncreatableLogDirectoryIsReportedOnTheOtherOutputs) {
  // A plain file where the directory tree should start.
  fs::remove_all(root_);
  std::ofstream(root_.string()) << "x";
  auto sink = std::make_shared<Sink>();
  AddOutput(sink);
  ConfigureLogger(false, true);
  log::Info().Msg("still logged");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("level":"error","error":"mkdir )"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("message":"An error occurred while configuring the logger"})"),
            std::string::npos);
  EXPECT_NE(lines[1].find("still logged"), std::string::npos);
  EXPECT_EQ(ConfiguredOutputs().size(), 1u);
  fs::remove(root_);
  fs::create_directories(root_);
}

TEST(ConsoleWriterTest, HumanReadableForm) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    std::string line;
    std::string want;
  } cases[] = {
      {"UTC0",
       R"({"level":"info","status_code":200,"FilePath":"C:\\x","error":"bad thing","time":"2024-03-05T08:09:10.5Z","message":"Batch sent"})",
       "2024-03-05T08:09:10Z INF Batch sent FilePath=C:\\x error=\"bad thing\" status_code=200\n"},
      {"XST-1", R"({"level":"warn","time":"2024-03-05T23:30:00Z","message":"m","l":["a","b"]})",
       "2024-03-06T00:30:00+01:00 WRN m l=[a b]\n"},
      {"UTC0", "not json", "not json\n"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(ConsoleWriter::Format(c.line), c.want);
  }
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  std::string got;
  ConsoleWriter w([&](std::string_view s) { got += s; });
  w.Write(log::Level::kInfo, "plain\n");
  EXPECT_EQ(got, "plain\n");
}

}  // namespace
}  // namespace ostrel::agent::logging
