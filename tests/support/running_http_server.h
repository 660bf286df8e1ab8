#pragma once
// An in-process HTTP(S) server on 127.0.0.1, serving on its own thread for the owner's lifetime:
// register the handlers on `server`, then start().

#include <httplib.h>

#include <thread>
#include <utility>

namespace ostrel::testing {

template <class Server = httplib::Server>
class RunningHTTPServer {
 public:
  template <class... Args>
  explicit RunningHTTPServer(Args&&... args) : server(std::forward<Args>(args)...) {}
  RunningHTTPServer(const RunningHTTPServer&) = delete;
  RunningHTTPServer& operator=(const RunningHTTPServer&) = delete;
  // The socket already listens after the bind; connections wait in its backlog until accepted.
  // stop() is ignored until the accept loop runs, so this returns only once it does.
  void start() {
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~RunningHTTPServer() {
    server.stop();
    if (thread.joinable()) thread.join();
  }

  Server server;
  int port = 0;
  std::thread thread;
};

}  // namespace ostrel::testing
