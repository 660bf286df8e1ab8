#include "agent/logging/file_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace ostrel::agent::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rotating-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  fs::path dir_;
};

std::string backupName(int y, unsigned m, unsigned d) {
  char name[64];
  std::snprintf(name, sizeof name, "agent-%04d-%02u-%02uT00-00-00.000.log", y, m, d);
  return name;
}

const system_clock::time_point kStart = sys_days(year(2024) / 3 / 5) + hours(8) + minutes(9) + seconds(10);

TEST_F(RotatingFileTest, RotatesBeforeExceedingTheLimitAndKeepsTheFiveNewestBackups) {
  system_clock::time_point now = kStart;
  RotatingFileOptions opts;
  opts.Filename = (dir_ / "agent.log").string();
  opts.MaxSize = 20;
  opts.Now = [&] { return now; };
  RotatingFile f(opts);
  ASSERT_FALSE(f.WriteLine("0123456789\n"));  // 11 bytes
  ASSERT_FALSE(f.WriteLine("abcdefghi\n"));   // 11 + 10 would exceed 20: rotate first
  EXPECT_EQ(files(), (std::set<std::string>{"agent.log", "agent-2024-03-05T08-09-10.000.log"}));
  EXPECT_EQ(read(dir_ / "agent-2024-03-05T08-09-10.000.log"), "0123456789\n");
  EXPECT_EQ(read(dir_ / "agent.log"), "abcdefghi\n");
  ASSERT_FALSE(f.WriteLine("123456789\n"));  // exactly 20: no rotation
  EXPECT_EQ(read(dir_ / "agent.log"), "abcdefghi\n123456789\n");

  for (int i = 1; i <= 6; ++i) {
    now = kStart + seconds(i) + milliseconds(5 * i);
    ASSERT_FALSE(f.WriteLine(std::string(15, static_cast<char>('a' + i)) + "\n"));
  }
  EXPECT_EQ(files(), (std::set<std::string>{
                         "agent.log", "agent-2024-03-05T08-09-12.010.log",
                         "agent-2024-03-05T08-09-13.015.log", "agent-2024-03-05T08-09-14.020.log",
                         "agent-2024-03-05T08-09-15.025.log", "agent-2024-03-05T08-09-16.030.log"}));
  EXPECT_EQ(read(dir_ / "agent.log"), std::string(15, 'g') + "\n");
  EXPECT_EQ(f.WriteLine(std::string(21, 'x')).Message(), "write length 21 exceeds maximum file size 20");
}

TEST_F(RotatingFileTest, OldBackupsAndOversizedExistingFileAtOpen) {
  system_clock::time_point now = kStart;
  std::ofstream(dir_ / "agent-2024-02-03T00-00-00.000.log") << "31 days old\n";
  std::ofstream(dir_ / "agent-2024-02-05T08-09-11.000.log") << "younger than 30 days\n";
  std::ofstream(dir_ / "agent-notatime.log") << "kept: not a backup name\n";
  std::ofstream(dir_ / "agent.log") << std::string(15, 'e') << "\n";
  RotatingFileOptions opts;
  opts.Filename = (dir_ / "agent.log").string();
  opts.MaxSize = 20;
  opts.Now = [&] { return now; };
  RotatingFile f(opts);
  ASSERT_FALSE(f.WriteLine("fresh\n"));  // 16 + 6 > 20 at open: the existing file is rotated first
  EXPECT_EQ(files(), (std::set<std::string>{"agent.log", "agent-2024-03-05T08-09-10.000.log",
                                            "agent-2024-02-05T08-09-11.000.log", "agent-notatime.log"}));
  EXPECT_EQ(read(dir_ / "agent.log"), "fresh\n");
}

TEST_F(RotatingFileTest, BackupsBeyondTheLimitsGoAtTheFirstOpenWithoutARotation) {
  for (int day = 1; day <= 8; ++day) {
    std::ofstream(dir_ / backupName(2024, 3, day)) << "backup\n";
  }
  std::ofstream(dir_ / "agent-2024-01-01T00-00-00.000.log") << "older than 30 days\n";
  std::ofstream(dir_ / "agent.log") << "old\n";
  const system_clock::time_point now = sys_days(year(2024) / 3 / 9);
  RotatingFileOptions opts;
  opts.Filename = (dir_ / "agent.log").string();
  opts.Now = [&] { return now; };
  RotatingFile f(opts);
  ASSERT_FALSE(f.WriteLine("new\n"));  // room left: no rotation
  EXPECT_EQ(files(),
            (std::set<std::string>{"agent.log", backupName(2024, 3, 4), backupName(2024, 3, 5),
                                   backupName(2024, 3, 6), backupName(2024, 3, 7), backupName(2024, 3, 8)}));
  EXPECT_EQ(read(dir_ / "agent.log"), "old\nnew\n");
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileThatHasRoom) {
  std::ofstream(dir_ / "agent.log") << "old\n";
  RotatingFileOptions opts;
  opts.Filename = (dir_ / "agent.log").string();
  RotatingFile f(opts);
  ASSERT_FALSE(f.WriteLine("new\n"));
  EXPECT_EQ(read(dir_ / "agent.log"), "old\nnew\n");
}

TEST_F(RotatingFileTest, ConcurrentWritersLoseNoLineAndNeverTearOne) {
  std::atomic<int64_t> ms{0};
  RotatingFileOptions opts;
  opts.Filename = (dir_ / "agent.log").string();
  opts.MaxSize = 4096;
  opts.MaxBackups = 0;  // keep all, so every line can be found
  opts.MaxAge = hours(0);
  opts.Now = [&] { return kStart + milliseconds(ms.fetch_add(1)); };
  RotatingFile f(opts);
  constexpr int kThreads = 4, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        f.Write(log::Level::kInfo, "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}\n");
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_LE(fs::file_size(e.path()), 4096u);
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(seen.insert(line).second) << line;
      EXPECT_EQ(line.front(), '{');
      EXPECT_EQ(line.back(), '}');
    }
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

}  // namespace
}  // namespace ostrel::agent::logging
