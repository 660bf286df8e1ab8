#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process_spawn.h"

namespace ostrel::platform {
namespace {

// How often a running child is checked against its context while its pipes stay silent.
constexpr int kCancelPollMillis = 20;

std::string errnoText(int err) { return std::strerror(err); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The search-path rule: a name with a "/" is used as it is; otherwise the first executable file of
// that name in the agent's own PATH.
core::Result<std::string> lookPath(const std::string& name) {
  if (name.empty()) return core::Error::New("exec: no command");
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty entry is the working directory. Not assigned from a literal: GCC 12 warns falsely
    // (-Wrestrict) about that at -O3.
    if (dir.empty()) dir.assign(1, '.');
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return core::Error::New("exec: " + core::Quote(name) + ": executable file not found in $PATH");
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGSEGV:
      return "segmentation fault";
    case SIGABRT:
      return "aborted";
    case SIGPIPE:
      return "broken pipe";
    case SIGHUP:
      return "hangup";
    default:
      return std::to_string(sig);
  }
}

class LinuxProcessSpawner : public ProcessSpawner {
 public:
  core::Result<SpawnOutput> Run(const core::Context& ctx, const SpawnRequest& req) override {
    if (req.argv.empty()) return core::Error::New("exec: no command");
    auto program = lookPath(req.argv[0]);
    if (!program) return program.error();

    std::array<int, 2> outPipe{-1, -1};
    std::array<int, 2> errPipe{-1, -1};
    if (::pipe2(outPipe.data(), O_CLOEXEC) != 0) return core::Error::New("pipe: " + errnoText(errno));
    Fd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe.data(), O_CLOEXEC) != 0) return core::Error::New("pipe: " + errnoText(errno));
    Fd errRead(errPipe[0]), errWrite(errPipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);

    std::vector<char*> argv;
    for (const auto& a : req.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : req.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // The agent blocks the console's interrupt and termination signals in every thread so that one
    // waiter takes them; a child would inherit that block and could then not be stopped by them
    // (`timeout` would not end its command). The child starts with nothing blocked and the default
    // action for each of them.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, reset;
    sigemptyset(&none);
    sigemptyset(&reset);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&reset, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &reset);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return core::Error::New("fork/exec " + *program + ": " + errnoText(rc));
    outWrite.reset();
    errWrite.reset();

    SpawnOutput out;
    bool killed = false;
    drain(ctx, pid, outRead, errRead, out, killed);

    int status = 0;
    pid_t waited;
    do {
      waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) return core::Error::New("wait: " + errnoText(errno));
    if (killed) return core::Error::New("signal: killed");
    if (WIFSIGNALED(status)) return core::Error::New("signal: " + signalName(WTERMSIG(status)));
    if (!WIFEXITED(status)) return core::Error::New("wait: unexpected process status");
    out.exitCode = static_cast<uint32_t>(WEXITSTATUS(status));
    return out;
  }

 private:
  // Reads both pipes to their end; kills the child once `ctx` ends. The child is not yet reaped,
  // so its ID cannot have been reused when the kill is sent.
  static void drain(const core::Context& ctx, pid_t pid, Fd& outRead, Fd& errRead, SpawnOutput& out,
                    bool& killed) {
    std::array<char, 65536> buf{};
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
      if (ctx.Ended()) {
        // The output of a killed run is not reported, and a grandchild could hold the pipes open
        // for ever: stop reading at once.
        ::kill(pid, SIGKILL);
        killed = true;
        return;
      }
      std::array<pollfd, 2> fds{};
      nfds_t n = 0;
      if (outOpen) fds[n++] = pollfd{outRead.get(), POLLIN, 0};
      if (errOpen) fds[n++] = pollfd{errRead.get(), POLLIN, 0};
      const int ready = ::poll(fds.data(), n, kCancelPollMillis);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        const bool isOut = fds[i].fd == outRead.get();
        const ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
        if (got > 0) {
          (isOut ? out.stdoutText : out.stderrText).append(buf.data(), static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          (isOut ? outOpen : errOpen) = false;
        }
      }
    }
  }
};

}  // namespace

std::unique_ptr<ProcessSpawner> NewProcessSpawner() { return std::make_unique<LinuxProcessSpawner>(); }

}  // namespace ostrel::platform
