#pragma once
// Test helpers for the real executables: a child process started without a shell, whose standard
// output and error are either read line by line through pipes or written to files (for long runs
// whose output nobody reads, so that a full pipe never blocks the child), and a deadline wait on
// an observable condition.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

extern char** environ;

namespace ostrel::testing {

// The path of an executable of this build (ctest sets OSTREL_BIN_DIR).
inline std::string Binary(const char* name) {
  const char* dir = getenv("OSTREL_BIN_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

// Waits for a condition on a child's output or files: checks spaced by 20 ms, so that polling
// takes little of the CPU the programs under test need.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return Eventually(condition, timeout, std::chrono::milliseconds(20));
}

// A child process. Destroying it kills the process (SIGKILL) if it still runs.
class Child {
 public:
  struct Output {
    std::string stdoutFile;  // empty: a pipe read with ReadOut
    std::string stderrFile;  // empty: a pipe read with ReadErr
  };

  Child(const std::string& path, std::vector<std::string> args, std::vector<std::string> extraEnv,
        const Output& output = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    setUp(actions, output.stdoutFile, 1, out);
    setUp(actions, output.stderrFile, 2, err);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (auto& e : extraEnv) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()), 0) << path;
    posix_spawn_file_actions_destroy(&actions);
    out_ = finish(out);
    err_ = finish(err);
  }
  ~Child() {
    Kill();
    if (out_) fclose(out_);
    if (err_) fclose(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Next line of standard output or error (when piped); false at end of stream.
  pid_t Pid() const { return pid_; }
  bool ReadOut(std::string& line) { return readLine(out_, line); }
  bool ReadErr(std::string& line) { return readLine(err_, line); }

  void Interrupt() {
    if (pid_ > 0) kill(pid_, SIGINT);
  }
  // The service manager's stop on this platform.
  void Terminate() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  // SIGKILL and reap: the process gets no chance to clean up.
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  // The exit status, or -1 when the process ended by a signal.
  int Wait() {
    int status = 0;
    if (pid_ <= 0) return exitStatus_;
    if (waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return exitStatus_;
  }
  // True while the process has not ended (reaps it when it has).
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    return true;
  }

 private:
  static void setUp(posix_spawn_file_actions_t& actions, const std::string& file, int target, int (&p)[2]) {
    if (!file.empty()) {
      posix_spawn_file_actions_addopen(&actions, target, file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      return;
    }
    // Close-on-exec, so that no other child started later holds these ends open.
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    posix_spawn_file_actions_adddup2(&actions, p[1], target);
  }
  static FILE* finish(int (&p)[2]) {
    if (p[0] < 0) return nullptr;
    close(p[1]);
    return fdopen(p[0], "r");
  }
  static bool readLine(FILE* f, std::string& line) {
    line.clear();
    if (!f) return false;
    for (int c; (c = fgetc(f)) != EOF;) {
      if (c == '\n') return true;
      line.push_back(static_cast<char>(c));
    }
    return !line.empty();
  }

  pid_t pid_ = -1;
  int exitStatus_ = -1;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
};

}  // namespace ostrel::testing
