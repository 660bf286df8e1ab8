#include "agent/cnc/test_server.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ostrel::agent::cnc::testing {

namespace {

template <class T>
T orThrow(core::Result<T> result, const char* what) {
  if (!result.ok())
    throw std::runtime_error(std::string("test server: ") + what + ": " + result.error().Message());
  return std::move(*result);
}

}  // namespace

ServerSigningKey::ServerSigningKey() : key_(orThrow(devserver::SigningKey::Generate(), "signing key")) {}

std::string ServerSigningKey::Sign(std::string_view message) const {
  return orThrow(key_->Sign(message), "sign");
}

std::string EcCertificatePem() { return orThrow(devserver::NonEd25519CertificatePem(), "EC certificate"); }

std::string Random(size_t n) { return orThrow(devserver::RandomBytes(n), "random"); }

bool TestServer::Open(const v1::SealedMessage& message, std::string_view agentPublicKey, Opened* out) {
  auto opened = protocol_.Open(message, agentPublicKey);
  if (!opened.ok()) {
    ADD_FAILURE() << "the server cannot open the agent's message: " << opened.error().Message();
    return false;
  }
  *out = std::move(*opened);
  return true;
}

v1::SealedMessage TestServer::Reply(const v1::Header& request, const v1::Payload& payload, bool encrypt) {
  return orThrow(protocol_.Reply(request, payload, encrypt), "reply");
}

std::string TestServer::TransactionKey(const std::string& transaction) {
  return orThrow(protocol_.TransactionKey(transaction), "transaction key");
}

}  // namespace ostrel::agent::cnc::testing
