#include "devserver/server.h"

#include <fmt/format.h>

#include <thread>

namespace ostrel::devserver {

Server::Server(std::string host) : host_(std::move(host)), http_(std::make_unique<httplib::Server>()) {
  // Without it every answer on a reused connection waits for the client's delayed ACK (~40 ms).
  http_->set_tcp_nodelay(true);
}

Server::Server(std::string host, const TlsFiles& tls)
    : host_(std::move(host)),
      http_(std::make_unique<httplib::SSLServer>(tls.ServerCert.c_str(), tls.ServerKey.c_str())) {
  http_->set_tcp_nodelay(true);
}

core::Result<int> Server::Bind(int port) {
  if (port < 0 || port > 65535) return core::Error::New(fmt::format("invalid port {}", port));
  if (port == 0) {
    const int bound = http_->bind_to_any_port(host_);
    if (bound < 0) return core::Error::New(fmt::format("cannot listen on {}", host_));
    return bound;
  }
  if (!http_->bind_to_port(host_, port))
    return core::Error::New(fmt::format("cannot listen on {}:{}", host_, port));
  return port;
}

void Server::Run() {
  runStarted_ = true;
  if (stopRequested_) {
    // Stopped before it served. The bound socket still listens, so clients would queue on it and
    // wait for ever; httplib closes it only from a running accept loop: run one and stop it.
    std::thread stopper([this] { stopWhenRunning(); });
    http_->listen_after_bind();
    stopper.join();
    return;
  }
  http_->listen_after_bind();
}

void Server::Stop() {
  stopRequested_ = true;
  // Not started yet: Run sees the request and closes the socket itself.
  if (!runStarted_) return;
  stopWhenRunning();
}

void Server::stopWhenRunning() {
  // One caller stops; Stop and a Run that found the request both get here.
  if (stopClaimed_.exchange(true)) return;
  while (!http_->is_running()) std::this_thread::yield();
  http_->stop();
}

}  // namespace ostrel::devserver
