#pragma once
// The certificate store of the TLS context that libcurl hands to a CURLOPT_SSL_CTX_FUNCTION
// callback. It is looked up in the libssl that libcurl itself loaded, so the agent does not map
// libssl at start for this one call (libcurl is loaded on first use, see libcurl.cc).
//
// Thread-safety: safe from any thread.

namespace ostrel::platform {

// The X509_STORE* of `sslContext` (an SSL_CTX*), or nullptr when libcurl did not load libssl (a
// libcurl built on another TLS library).
void* CertStoreOfTLSContext(void* sslContext);

}  // namespace ostrel::platform
