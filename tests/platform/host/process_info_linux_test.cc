#include "platform/linux/process_info_linux.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process_info.h"

extern char** environ;

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
const core::Context kCtx = core::Context::Background();

// A child stopped with SIGSTOP, so that its state is known without waiting on time.
class StoppedChild {
 public:
  StoppedChild() {
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    kill(pid_, SIGSTOP);
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, WUNTRACED), pid_);
    EXPECT_TRUE(WIFSTOPPED(status));
  }
  ~StoppedChild() {
    if (reaped_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Waits until the child has ended, leaving it a zombie (not reaped).
  void waitEnded() {
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT), 0);
  }
  void reap() {
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    reaped_ = true;
  }

 private:
  pid_t pid_ = 0;
  bool reaped_ = false;
};

TEST(ProcessInfoLinuxTest, OwnProcess) {
  auto info = NewProcessInfo();
  ASSERT_EQ(info->SelfPid(), getpid());
  auto self = info->Open(kCtx, info->SelfPid());
  ASSERT_TRUE(self.ok()) << self.error().Message();
  Process& p = **self;

  auto exe = p.Executable(kCtx);
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(fs::path(*exe).filename(), "platform_host_test");
  // The kernel keeps 15 characters of the name; the full one comes from the command line.
  EXPECT_EQ(p.Name(kCtx).value_or(""), "platform_host_test");
  EXPECT_EQ(p.Parent(kCtx).value_or(-1), getppid());
  EXPECT_EQ(p.WorkingDirectory(kCtx).value_or(""), fs::current_path().string());
  EXPECT_EQ(fs::path(p.CommandLine(kCtx).value_or("")).filename(), "platform_host_test");
  auto uids = p.UIDs(kCtx);
  ASSERT_TRUE(uids.ok());
  ASSERT_EQ(uids->size(), 4u);
  EXPECT_EQ((*uids)[0], static_cast<int32_t>(getuid()));
  auto gids = p.GIDs(kCtx);
  ASSERT_TRUE(gids.ok());
  EXPECT_EQ((*gids)[1], static_cast<int32_t>(getegid()));
  EXPECT_TRUE(p.Groups(kCtx).ok());
  EXPECT_EQ(p.State(kCtx).value_or(""), "R");  // it is reading its own state

  std::thread extra([&] { EXPECT_GE(p.NumThreads(kCtx).value_or(0), 2); });
  extra.join();

  EXPECT_GT(p.ResidentMemory(kCtx).value_or(0), 0u);
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto created = p.CreateTime(kCtx);
  ASSERT_TRUE(created.ok());
  EXPECT_LE(*created, now + 1000);  // boot time has one-second resolution
  EXPECT_GT(*created, now - 3600 * 1000);
  EXPECT_EQ(p.CPUPercent(kCtx).value_or(-1), 0.0);  // the first call only starts the measurement
  auto again = p.CPUPercent(kCtx);
  ASSERT_TRUE(again.ok());
  EXPECT_GE(*again, 0.0);
}

TEST(ProcessInfoLinuxTest, ChildStateTerminateAndDisappearance) {
  auto info = NewProcessInfo();
  StoppedChild child;
  auto opened = info->Open(kCtx, child.pid());
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  Process& p = **opened;
  EXPECT_EQ(p.State(kCtx).value_or(""), "T");
  EXPECT_EQ(p.Parent(kCtx).value_or(-1), getpid());
  EXPECT_EQ(p.CommandLine(kCtx).value_or(""), "sleep 600");
  EXPECT_EQ(fs::path(p.Executable(kCtx).value_or("")).filename(), "sleep");
  EXPECT_EQ(p.Name(kCtx).value_or(""), "sleep");

  auto list = info->List(kCtx);
  ASSERT_TRUE(list.ok());
  bool seen = false;
  int32_t previous = 0;
  for (const auto& q : *list) {
    EXPECT_GT(q->Pid(), previous);
    previous = q->Pid();
    seen = seen || q->Pid() == child.pid();
  }
  EXPECT_TRUE(seen);

  ASSERT_FALSE(p.Terminate(kCtx));
  child.waitEnded();
  EXPECT_EQ(p.State(kCtx).value_or(""), "Z");
  child.reap();

  auto gone = info->Open(kCtx, child.pid());
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(core::Is(gone.error(), ErrProcessNotExist()));
  EXPECT_EQ(gone.error().Message(), "process does not exist");
  // A handle on a process that has ended answers with the same sentinel.
  auto state = p.State(kCtx);
  ASSERT_FALSE(state.ok());
  EXPECT_TRUE(core::Is(state.error(), ErrProcessNotExist())) << state.error().Message();
  EXPECT_TRUE(core::Is(p.Terminate(kCtx), ErrProcessNotExist()));
}

TEST(ProcessInfoLinuxTest, IdsThatAreNotProcesses) {
  auto info = NewProcessInfo();
  for (int32_t pid : {0, -1, 2147483647}) {
    auto r = info->Open(kCtx, pid);
    ASSERT_FALSE(r.ok()) << pid;
    EXPECT_TRUE(core::Is(r.error(), ErrProcessNotExist())) << pid;
  }
  // A thread of this process has its own ID under /proc, but is not a process.
  std::atomic<pid_t> liveTid{0};
  std::atomic<bool> done{false};
  std::thread t([&] {
    liveTid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!done.load()) std::this_thread::yield();
  });
  while (liveTid.load() == 0) std::this_thread::yield();
  auto r = info->Open(kCtx, liveTid.load());
  auto list = info->List(kCtx);  // nor is it listed
  done = true;
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::Is(r.error(), ErrProcessNotExist()));
  ASSERT_TRUE(list.ok());
  bool ownListed = false;
  for (const auto& p : *list) {
    EXPECT_NE(p->Pid(), liveTid.load()) << "a thread is listed";
    ownListed = ownListed || p->Pid() == ::getpid();
  }
  EXPECT_TRUE(ownListed);
}

TEST(ProcessInfoLinuxTest, HostFacts) {
  auto info = NewProcessInfo();
  auto mem = info->HostMemoryInfo(kCtx);
  ASSERT_TRUE(mem.ok());
  EXPECT_GT(mem->total, 0u);
  EXPECT_LE(mem->available, mem->total);
  EXPECT_GE(mem->usedPercent, 0.0);
  EXPECT_LE(mem->usedPercent, 100.0);
  EXPECT_GT(info->HostUptime(kCtx).value_or(0), 0u);
  for (int i = 0; i < 2; ++i) {
    auto cpu = info->HostCPUPercent(kCtx);
    ASSERT_TRUE(cpu.ok());
    EXPECT_GE(*cpu, 0.0);
    EXPECT_LE(*cpu, 100.0);
  }
}

TEST(ProcessInfoLinuxTest, CancelledContext) {
  auto info = NewProcessInfo();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto r = info->Open(ctx, getpid());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::Is(r.error(), core::Canceled()));
}

// A recorded /proc tree: exact values for the arithmetic and the parsing.
class ProcfsFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-procfs-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    write("stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 100 0 100 700 100 0 0 0 0 0\nbtime 1700000000\n");
    write("meminfo", "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    250 kB\n");
    write("uptime", "12345.67 99.00\n");
    info_ = NewProcfsProcessInfo(
        ProcfsOptions{.root = root_.string(), .clockTicksPerSecond = 100, .pageSize = 4096});
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  void addProcess(int pid, char state, int tgid) {
    const std::string dir = std::to_string(pid) + "/";
    // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
    // utime stime cutime cstime priority nice threads itreal starttime vsize rss.
    write(dir + "stat", std::to_string(pid) + " (my (odd) name) " + std::string(1, state) +
                            " 7 0 0 0 0 0 0 0 0 0 250 50 0 0 20 0 3 0 12345 100000 25 0\n");
    write(dir + "status",
          "Name:\tmy (odd) name\nTgid:\t" + std::to_string(tgid) +
              "\nUid:\t1000\t1001\t1002\t1003\nGid:\t5\t6\t7\t8\nGroups:\t27 100 4294967294\n");
    write(dir + "cmdline", std::string("/usr/bin/odd\0--flag\0value with space\0", 37));
  }

  fs::path root_;
  std::unique_ptr<ProcessInfo> info_;
};

TEST_F(ProcfsFixtureTest, ParsesTheProcessFiles) {
  addProcess(42, 'S', 42);
  auto p = info_->Open(kCtx, 42);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ((*p)->Parent(kCtx).value_or(0), 7);
  EXPECT_EQ((*p)->NumThreads(kCtx).value_or(0), 3);
  EXPECT_EQ((*p)->Name(kCtx).value_or(""), "my (odd) name");
  EXPECT_EQ((*p)->CommandLine(kCtx).value_or(""), "/usr/bin/odd --flag value with space");
  EXPECT_EQ((*p)->CreateTime(kCtx).value_or(0), 1700000000LL * 1000 + 123450);
  EXPECT_EQ((*p)->ResidentMemory(kCtx).value_or(0), 25u * 4096);
  EXPECT_EQ((*p)->UIDs(kCtx).value_or(std::vector<int32_t>{}),
            (std::vector<int32_t>{1000, 1001, 1002, 1003}));
  EXPECT_EQ((*p)->GIDs(kCtx).value_or(std::vector<int32_t>{}), (std::vector<int32_t>{5, 6, 7, 8}));
  EXPECT_EQ((*p)->Groups(kCtx).value_or(std::vector<int32_t>{}), (std::vector<int32_t>{27, 100, -2}));
}

TEST_F(ProcfsFixtureTest, FactsReadTogetherMatchTheSingleReads) {
  addProcess(42, 'D', 42);
  auto p = info_->Open(kCtx, 42);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ProcessFacts f = (*p)->Facts(kCtx);
  EXPECT_EQ(f.name, "my (odd) name");
  EXPECT_EQ(f.commandLine, "/usr/bin/odd --flag value with space");
  EXPECT_EQ(f.parent, 7);
  EXPECT_EQ(f.numThreads, 3);
  EXPECT_EQ(f.createTime, 1700000000LL * 1000 + 123450);
  EXPECT_EQ(f.state, "W");
  EXPECT_EQ(f.uids, (std::vector<int32_t>{1000, 1001, 1002, 1003}));
  EXPECT_EQ(f.gids, (std::vector<int32_t>{5, 6, 7, 8}));
  EXPECT_EQ(f.groups, (std::vector<int32_t>{27, 100, -2}));

  // A process that ends after Open() has no facts left, and says so rather than answer stale ones.
  fs::remove_all(root_ / "42");
  f = (*p)->Facts(kCtx);
  EXPECT_FALSE(f.name || f.commandLine || f.parent || f.numThreads || f.createTime || f.state || f.uids ||
               f.gids || f.groups);
}

TEST_F(ProcfsFixtureTest, StateLetters) {
  const std::pair<char, const char*> cases[] = {{'R', "R"}, {'S', "S"}, {'D', "W"}, {'T', "T"}, {'t', "T"},
                                                {'Z', "Z"}, {'X', "Z"}, {'I', "I"}, {'W', "W"}};
  int pid = 100;
  for (const auto& [letter, want] : cases) {
    addProcess(pid, letter, pid);
    auto p = info_->Open(kCtx, pid);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ((*p)->State(kCtx).value_or("?"), want) << letter;
    ++pid;
  }
}

// The kernel lists thread-group leaders only (a thread is reachable by its number, as Open shows,
// but not listed), so the listing takes the numeric entries as they are, in order.
TEST_F(ProcfsFixtureTest, ListTakesTheNumericEntriesInOrder) {
  addProcess(9, 'S', 9);
  addProcess(10, 'S', 10);
  addProcess(3, 'R', 3);
  write("self/stat", "");
  write("sys/kernel/x", "");
  auto list = info_->List(kCtx);
  ASSERT_TRUE(list.ok());
  std::vector<int32_t> pids;
  for (const auto& p : *list) pids.push_back(p->Pid());
  EXPECT_EQ(pids, (std::vector<int32_t>{3, 9, 10}));
}

TEST_F(ProcfsFixtureTest, HostCPUMemoryUptime) {
  // Since boot: busy = total - idle - iowait = 1000 - 800.
  EXPECT_DOUBLE_EQ(info_->HostCPUPercent(kCtx).value_or(-1), 20.0);
  write("stat", "cpu  400 0 100 900 100 0 0 0 0 0\nbtime 1700000000\n");
  // Since the previous call: 500 ticks, 300 of them busy.
  EXPECT_DOUBLE_EQ(info_->HostCPUPercent(kCtx).value_or(-1), 60.0);
  auto mem = info_->HostMemoryInfo(kCtx);
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ(mem->total, 1000u * 1024);
  EXPECT_EQ(mem->available, 250u * 1024);
  EXPECT_DOUBLE_EQ(mem->usedPercent, 75.0);
  EXPECT_EQ(info_->HostUptime(kCtx).value_or(0), 12345u);
  write("stat", "garbage\n");
  EXPECT_FALSE(info_->HostCPUPercent(kCtx).ok());
}

}  // namespace
}  // namespace ostrel::platform
