#pragma once
// A listener of the development server that can be closed, so that connections to its port are
// refused, and opened again on the same port: how tests and demonstrations take the server "down"
// without losing its state. The routes are registered anew on each opening.
//
// Thread-safety: every method may be called from any thread; they are serialised.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/result.h"
#include "devserver/dev_ca.h"
#include "devserver/server.h"

namespace ostrel::devserver {

class Listener {
 public:
  using Routes = std::function<void(httplib::Server&)>;

  // Plain HTTP without `tls`, HTTPS with it.
  Listener(Routes routes, std::optional<TlsFiles> tls = std::nullopt, std::string host = "127.0.0.1");
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds `port` (0: a free one, chosen by the system) and serves on its own thread; returns the
  // port bound. An open listener answers with its port.
  [[nodiscard]] core::Result<int> Open(int port);
  // Opens again on the port of the first opening.
  [[nodiscard]] core::Error Reopen();
  // Stops serving and releases the port; connections are refused until it opens again.
  void Close();

  // "http://127.0.0.1:<port>" or "https://...", once opened.
  std::string BaseURL() const;
  bool IsOpen() const;

 private:
  void closeLocked();

  const Routes routes_;
  const std::optional<TlsFiles> tls_;
  const std::string host_;
  mutable std::mutex mu_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

}  // namespace ostrel::devserver
