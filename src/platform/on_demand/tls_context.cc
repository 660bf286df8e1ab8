#include "platform/on_demand/tls_context.h"

#include <dlfcn.h>

namespace ostrel::platform {

void* CertStoreOfTLSContext(void* sslContext) {
  using GetCertStore = void* (*)(const void*);
  // RTLD_NOLOAD: only the libssl already in the process, the one whose context this is.
  static const GetCertStore getCertStore = []() -> GetCertStore {
    void* libssl = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD);
    if (libssl == nullptr) return nullptr;
    return reinterpret_cast<GetCertStore>(::dlsym(libssl, "SSL_CTX_get_cert_store"));
  }();
  return getCertStore != nullptr ? getCertStore(sslContext) : nullptr;
}

}  // namespace ostrel::platform
