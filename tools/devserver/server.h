#pragma once
// The development server: one HTTP (or, given TLS files, HTTPS) server on a loopback address that
// the endpoints (intake, management, control) register their handlers on.
//
// Thread-safety: Run blocks its caller; Stop may be called from any thread, also before Run.

#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/result.h"
#include "devserver/dev_ca.h"

namespace ostrel::devserver {

class Server {
 public:
  explicit Server(std::string host = "127.0.0.1");
  // HTTPS with the given certificate and key.
  Server(std::string host, const TlsFiles& tls);

  httplib::Server& Http() { return *http_; }

  // Binds the port (0: a free one, chosen by the system) and returns the port bound.
  [[nodiscard]] core::Result<int> Bind(int port);
  // Serves until Stop.
  void Run();
  void Stop();

 private:
  void stopWhenRunning();

  std::string host_;
  std::unique_ptr<httplib::Server> http_;
  // httplib ignores stop() until its accept loop runs; these close that window.
  std::atomic<bool> runStarted_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> stopClaimed_{false};
};

}  // namespace ostrel::devserver
