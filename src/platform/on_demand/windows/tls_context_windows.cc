#include <openssl/ssl.h>

#include "platform/on_demand/tls_context.h"

namespace ostrel::platform {

// libcurl and the agent share the one statically linked libssl, so the context is its own.
void* CertStoreOfTLSContext(void* sslContext) {
  return sslContext != nullptr ? SSL_CTX_get_cert_store(static_cast<const SSL_CTX*>(sslContext)) : nullptr;
}

}  // namespace ostrel::platform
