#include "devserver/listener.h"

#include <fmt/format.h>

namespace ostrel::devserver {

Listener::Listener(Routes routes, std::optional<TlsFiles> tls, std::string host)
    : routes_(std::move(routes)), tls_(std::move(tls)), host_(std::move(host)) {}

Listener::~Listener() { Close(); }

core::Result<int> Listener::Open(int port) {
  std::lock_guard lock(mu_);
  if (server_) return port_;
  auto server = tls_ ? std::make_unique<Server>(host_, *tls_) : std::make_unique<Server>(host_);
  routes_(server->Http());
  auto bound = server->Bind(port);
  if (!bound.ok()) return bound.error();
  port_ = *bound;
  server_ = std::move(server);
  serving_ = std::thread([server = server_.get()] { server->Run(); });
  return port_;
}

core::Error Listener::Reopen() {
  int port = 0;
  {
    std::lock_guard lock(mu_);
    if (port_ == 0) return core::Error::New("the listener was never opened");
    port = port_;
  }
  auto opened = Open(port);
  return opened.ok() ? core::Error{} : opened.error();
}

void Listener::Close() {
  std::lock_guard lock(mu_);
  closeLocked();
}

void Listener::closeLocked() {
  if (!server_) return;
  server_->Stop();
  serving_.join();
  server_.reset();
}

std::string Listener::BaseURL() const {
  std::lock_guard lock(mu_);
  return fmt::format("{}://{}:{}", tls_ ? "https" : "http", host_, port_);
}

bool Listener::IsOpen() const {
  std::lock_guard lock(mu_);
  return server_ != nullptr;
}

}  // namespace ostrel::devserver
