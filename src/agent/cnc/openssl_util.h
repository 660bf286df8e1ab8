#pragma once
// Ownership of OpenSSL objects and translation of the OpenSSL error queue into core::Error, in one
// place for the command channel.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ostrel::agent::cnc::ossl {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct X509ReqFree {
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509ReqPtr = std::unique_ptr<X509_REQ, X509ReqFree>;

// Shares an owned EVP_PKEY between threads; OpenSSL keys are safe for concurrent read-only use.
using SharedPkey = std::shared_ptr<EVP_PKEY>;
inline SharedPkey Share(PkeyPtr key) { return SharedPkey(key.release(), PkeyFree()); }

// An error "<what>: <first reason of the OpenSSL error queue>"; the queue is emptied so that a
// later failure does not report a stale reason.
core::Error LastError(std::string_view what);

// Everything written to a memory BIO.
std::string BioContents(BIO* bio);

// The first PEM block of `pem`, whatever its type, as DER; false when there is none.
bool FirstPemBlock(std::string_view pem, std::string* der);

}  // namespace ostrel::agent::cnc::ossl
