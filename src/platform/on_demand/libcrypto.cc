// libcrypto, opened the first time the agent calls it.
//
// Mapping libcrypto.so.3 at start costs more than half a millisecond on every run: the loader
// binds its four thousand symbols and runs its constructors before main. Most runs of the one
// executable never hash, sign or seal anything (a local `query`, `--version`, the service
// commands), so, as with libcurl (libcurl.cc), the functions the agent calls are defined here and
// forwarded to the real library, opened by the first call of any of them (library.h).
//
// There is still one libcrypto in the process: libcurl's libssl, when it is loaded, depends on the
// same libcrypto.so.3 and the loader shares the one already open, whichever came first. Objects
// made here (a certificate added to libcurl's store) therefore belong to the library that uses
// them.
//
// Only the agent's executable links this in place of libcrypto.so.3 (the target property
// OSTREL_LIBCRYPTO_ON_DEMAND, see cmake/Dependencies.cmake). An executable that also links libssl
// at start would export these definitions to it, so programs that do keep the ordinary link.
//
// Thread safety: every function may be called from any thread; the library is opened once
// (std::call_once) and kept open for the life of the process.

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "platform/on_demand/library.h"

namespace {

namespace platform = ostrel::platform;

// Every libcrypto function the agent calls; keep in step with the definitions below.
#define OSTREL_LIBCRYPTO_FUNCTIONS(X)  \
  X(ASN1_BIT_STRING_free)              \
  X(ASN1_BIT_STRING_new)               \
  X(ASN1_BIT_STRING_set)               \
  X(BIO_ctrl)                          \
  X(BIO_free)                          \
  X(BIO_free_all)                      \
  X(BIO_new)                           \
  X(BIO_new_mem_buf)                   \
  X(BIO_s_mem)                         \
  X(CRYPTO_clear_free)                 \
  X(CRYPTO_free)                       \
  X(CRYPTO_memcmp)                     \
  X(ERR_clear_error)                   \
  X(ERR_get_error)                     \
  X(ERR_reason_error_string)           \
  X(EVP_CIPHER_CTX_ctrl)               \
  X(EVP_CIPHER_CTX_free)               \
  X(EVP_CIPHER_CTX_new)                \
  X(EVP_CIPHER_fetch)                  \
  X(EVP_CipherFinal_ex)                \
  X(EVP_CipherInit_ex2)                \
  X(EVP_CipherUpdate)                  \
  X(EVP_Digest)                        \
  X(EVP_DigestFinal_ex)                \
  X(EVP_DigestInit_ex)                 \
  X(EVP_DigestSign)                    \
  X(EVP_DigestSignInit)                \
  X(EVP_DigestUpdate)                  \
  X(EVP_DigestVerify)                  \
  X(EVP_DigestVerifyInit)              \
  X(EVP_KDF_CTX_free)                  \
  X(EVP_KDF_CTX_new)                   \
  X(EVP_KDF_derive)                    \
  X(EVP_KDF_fetch)                     \
  X(EVP_MD_CTX_free)                   \
  X(EVP_MD_CTX_new)                    \
  X(EVP_PKCS82PKEY)                    \
  X(EVP_PKEY_CTX_free)                 \
  X(EVP_PKEY_CTX_set_rsa_mgf1_md)      \
  X(EVP_PKEY_CTX_set_rsa_padding)      \
  X(EVP_PKEY_CTX_set_rsa_pss_saltlen)  \
  X(EVP_PKEY_CTX_set_signature_md)     \
  X(EVP_PKEY_CTX_new_from_pkey)        \
  X(EVP_PKEY_Q_keygen)                 \
  X(EVP_PKEY_derive)                   \
  X(EVP_PKEY_derive_init)              \
  X(EVP_PKEY_derive_set_peer)          \
  X(EVP_PKEY_free)                     \
  X(EVP_PKEY_get_raw_public_key)       \
  X(EVP_PKEY_is_a)                     \
  X(EVP_PKEY_new_raw_private_key)      \
  X(EVP_PKEY_new_raw_public_key)       \
  X(EVP_PKEY_verify)                   \
  X(EVP_PKEY_verify_init)              \
  X(EVP_md5)                           \
  X(EVP_sha1)                          \
  X(EVP_sha256)                        \
  X(HMAC)                              \
  X(OBJ_nid2obj)                       \
  X(OPENSSL_cleanse)                   \
  X(OSSL_PARAM_construct_end)          \
  X(OSSL_PARAM_construct_octet_string) \
  X(OSSL_PARAM_construct_utf8_string)  \
  X(PEM_read_bio)                      \
  X(PEM_read_bio_X509)                 \
  X(PEM_write_bio_PKCS8PrivateKey)     \
  X(PEM_write_bio_X509)                \
  X(PEM_write_bio_X509_REQ)            \
  X(PKCS8_PRIV_KEY_INFO_free)          \
  X(RAND_bytes)                        \
  X(X509_ALGOR_free)                   \
  X(X509_ALGOR_new)                    \
  X(X509_ALGOR_set0)                   \
  X(X509_NAME_add_entry_by_NID)        \
  X(X509_REQ_free)                     \
  X(X509_REQ_get_subject_name)         \
  X(X509_REQ_new)                      \
  X(X509_REQ_set0_signature)           \
  X(X509_REQ_set1_signature_algo)      \
  X(X509_REQ_set_pubkey)               \
  X(X509_REQ_set_version)              \
  X(X509_STORE_add_cert)               \
  X(X509_free)                         \
  X(X509_get0_pubkey)                  \
  X(d2i_PKCS8_PRIV_KEY_INFO)           \
  X(d2i_PUBKEY)                        \
  X(d2i_X509)                          \
  X(i2d_PUBKEY)                        \
  X(i2d_re_X509_REQ_tbs)

struct Libcrypto {
#define OSTREL_LIBCRYPTO_POINTER(name) decltype(&::name) name = nullptr;
  OSTREL_LIBCRYPTO_FUNCTIONS(OSTREL_LIBCRYPTO_POINTER)
#undef OSTREL_LIBCRYPTO_POINTER
};

constexpr char kLibrary[] = "libcrypto.so.3";

const Libcrypto& libcrypto() {
  static Libcrypto lib;
  static std::once_flag once;
  std::call_once(once, [] {
    void* handle = platform::OpenLibraryOrExit(kLibrary);
#define OSTREL_LIBCRYPTO_RESOLVE(name) \
  lib.name = reinterpret_cast<decltype(lib.name)>(platform::SymbolOrExit(handle, kLibrary, #name));
    OSTREL_LIBCRYPTO_FUNCTIONS(OSTREL_LIBCRYPTO_RESOLVE)
#undef OSTREL_LIBCRYPTO_RESOLVE
  });
  return lib;
}

}  // namespace

#undef OSTREL_LIBCRYPTO_FUNCTIONS

extern "C" {

// ASN.1 values, BIOs and memory.

ASN1_BIT_STRING* ASN1_BIT_STRING_new(void) { return libcrypto().ASN1_BIT_STRING_new(); }
void ASN1_BIT_STRING_free(ASN1_BIT_STRING* a) { libcrypto().ASN1_BIT_STRING_free(a); }
int ASN1_BIT_STRING_set(ASN1_BIT_STRING* a, unsigned char* d, int length) {
  return libcrypto().ASN1_BIT_STRING_set(a, d, length);
}

long BIO_ctrl(BIO* bp, int cmd, long larg, void* parg) { return libcrypto().BIO_ctrl(bp, cmd, larg, parg); }
int BIO_free(BIO* a) { return libcrypto().BIO_free(a); }
void BIO_free_all(BIO* a) { libcrypto().BIO_free_all(a); }
BIO* BIO_new(const BIO_METHOD* type) { return libcrypto().BIO_new(type); }
BIO* BIO_new_mem_buf(const void* buf, int len) { return libcrypto().BIO_new_mem_buf(buf, len); }
const BIO_METHOD* BIO_s_mem(void) { return libcrypto().BIO_s_mem(); }

void CRYPTO_clear_free(void* ptr, size_t num, const char* file, int line) {
  libcrypto().CRYPTO_clear_free(ptr, num, file, line);
}
void CRYPTO_free(void* ptr, const char* file, int line) { libcrypto().CRYPTO_free(ptr, file, line); }
int CRYPTO_memcmp(const void* a, const void* b, size_t len) { return libcrypto().CRYPTO_memcmp(a, b, len); }
void OPENSSL_cleanse(void* ptr, size_t len) { libcrypto().OPENSSL_cleanse(ptr, len); }

void ERR_clear_error(void) { libcrypto().ERR_clear_error(); }
unsigned long ERR_get_error(void) { return libcrypto().ERR_get_error(); }
const char* ERR_reason_error_string(unsigned long e) { return libcrypto().ERR_reason_error_string(e); }

int RAND_bytes(unsigned char* buf, int num) { return libcrypto().RAND_bytes(buf, num); }

// Ciphers, digests, signatures, key derivation.

int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
  return libcrypto().EVP_CIPHER_CTX_ctrl(ctx, type, arg, ptr);
}
void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* c) { libcrypto().EVP_CIPHER_CTX_free(c); }
EVP_CIPHER_CTX* EVP_CIPHER_CTX_new(void) { return libcrypto().EVP_CIPHER_CTX_new(); }
EVP_CIPHER* EVP_CIPHER_fetch(OSSL_LIB_CTX* ctx, const char* algorithm, const char* properties) {
  return libcrypto().EVP_CIPHER_fetch(ctx, algorithm, properties);
}
int EVP_CipherFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* outm, int* outl) {
  return libcrypto().EVP_CipherFinal_ex(ctx, outm, outl);
}
int EVP_CipherInit_ex2(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const unsigned char* key,
                       const unsigned char* iv, int enc, const OSSL_PARAM params[]) {
  return libcrypto().EVP_CipherInit_ex2(ctx, cipher, key, iv, enc, params);
}
int EVP_CipherUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
  return libcrypto().EVP_CipherUpdate(ctx, out, outl, in, inl);
}

int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
               ENGINE* impl) {
  return libcrypto().EVP_Digest(data, count, md, size, type, impl);
}
int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s) {
  return libcrypto().EVP_DigestFinal_ex(ctx, md, s);
}
int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  return libcrypto().EVP_DigestInit_ex(ctx, type, impl);
}
int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t cnt) {
  return libcrypto().EVP_DigestUpdate(ctx, d, cnt);
}
int EVP_DigestSign(EVP_MD_CTX* ctx, unsigned char* sigret, size_t* siglen, const unsigned char* tbs,
                   size_t tbslen) {
  return libcrypto().EVP_DigestSign(ctx, sigret, siglen, tbs, tbslen);
}
int EVP_DigestSignInit(EVP_MD_CTX* ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey) {
  return libcrypto().EVP_DigestSignInit(ctx, pctx, type, e, pkey);
}
int EVP_DigestVerify(EVP_MD_CTX* ctx, const unsigned char* sigret, size_t siglen, const unsigned char* tbs,
                     size_t tbslen) {
  return libcrypto().EVP_DigestVerify(ctx, sigret, siglen, tbs, tbslen);
}
int EVP_DigestVerifyInit(EVP_MD_CTX* ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e,
                         EVP_PKEY* pkey) {
  return libcrypto().EVP_DigestVerifyInit(ctx, pctx, type, e, pkey);
}
void EVP_MD_CTX_free(EVP_MD_CTX* ctx) { libcrypto().EVP_MD_CTX_free(ctx); }
EVP_MD_CTX* EVP_MD_CTX_new(void) { return libcrypto().EVP_MD_CTX_new(); }
const EVP_MD* EVP_md5(void) { return libcrypto().EVP_md5(); }
const EVP_MD* EVP_sha1(void) { return libcrypto().EVP_sha1(); }
const EVP_MD* EVP_sha256(void) { return libcrypto().EVP_sha256(); }
unsigned char* HMAC(const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data,
                    size_t data_len, unsigned char* md, unsigned int* md_len) {
  return libcrypto().HMAC(evp_md, key, key_len, data, data_len, md, md_len);
}

void EVP_KDF_CTX_free(EVP_KDF_CTX* ctx) { libcrypto().EVP_KDF_CTX_free(ctx); }
EVP_KDF_CTX* EVP_KDF_CTX_new(EVP_KDF* kdf) { return libcrypto().EVP_KDF_CTX_new(kdf); }
int EVP_KDF_derive(EVP_KDF_CTX* ctx, unsigned char* key, size_t keylen, const OSSL_PARAM params[]) {
  return libcrypto().EVP_KDF_derive(ctx, key, keylen, params);
}
EVP_KDF* EVP_KDF_fetch(OSSL_LIB_CTX* libctx, const char* algorithm, const char* properties) {
  return libcrypto().EVP_KDF_fetch(libctx, algorithm, properties);
}

OSSL_PARAM OSSL_PARAM_construct_end(void) { return libcrypto().OSSL_PARAM_construct_end(); }
OSSL_PARAM OSSL_PARAM_construct_octet_string(const char* key, void* buf, size_t bsize) {
  return libcrypto().OSSL_PARAM_construct_octet_string(key, buf, bsize);
}
OSSL_PARAM OSSL_PARAM_construct_utf8_string(const char* key, char* buf, size_t bsize) {
  return libcrypto().OSSL_PARAM_construct_utf8_string(key, buf, bsize);
}

// Keys.

EVP_PKEY* EVP_PKCS82PKEY(const PKCS8_PRIV_KEY_INFO* p8) { return libcrypto().EVP_PKCS82PKEY(p8); }
void EVP_PKEY_CTX_free(EVP_PKEY_CTX* ctx) { libcrypto().EVP_PKEY_CTX_free(ctx); }
EVP_PKEY_CTX* EVP_PKEY_CTX_new_from_pkey(OSSL_LIB_CTX* libctx, EVP_PKEY* pkey, const char* propquery) {
  return libcrypto().EVP_PKEY_CTX_new_from_pkey(libctx, pkey, propquery);
}
int EVP_PKEY_CTX_set_rsa_mgf1_md(EVP_PKEY_CTX* ctx, const EVP_MD* md) {
  return libcrypto().EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md);
}
int EVP_PKEY_CTX_set_rsa_padding(EVP_PKEY_CTX* ctx, int pad_mode) {
  return libcrypto().EVP_PKEY_CTX_set_rsa_padding(ctx, pad_mode);
}
int EVP_PKEY_CTX_set_rsa_pss_saltlen(EVP_PKEY_CTX* ctx, int saltlen) {
  return libcrypto().EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, saltlen);
}
int EVP_PKEY_CTX_set_signature_md(EVP_PKEY_CTX* ctx, const EVP_MD* md) {
  return libcrypto().EVP_PKEY_CTX_set_signature_md(ctx, md);
}

// The key type decides what follows it: a size_t of bits for "RSA", a curve name for "EC", nothing
// for the others (libcrypto's own rule for this function).
EVP_PKEY* EVP_PKEY_Q_keygen(OSSL_LIB_CTX* libctx, const char* propq, const char* type, ...) {
  const auto keygen = libcrypto().EVP_PKEY_Q_keygen;
  va_list args;
  va_start(args, type);
  EVP_PKEY* key;
  if (type != nullptr && ::strcasecmp(type, "RSA") == 0) {
    key = keygen(libctx, propq, type, va_arg(args, size_t));
  } else if (type != nullptr && ::strcasecmp(type, "EC") == 0) {
    key = keygen(libctx, propq, type, va_arg(args, char*));
  } else {
    key = keygen(libctx, propq, type);
  }
  va_end(args);
  return key;
}

int EVP_PKEY_derive(EVP_PKEY_CTX* ctx, unsigned char* key, size_t* keylen) {
  return libcrypto().EVP_PKEY_derive(ctx, key, keylen);
}
int EVP_PKEY_derive_init(EVP_PKEY_CTX* ctx) { return libcrypto().EVP_PKEY_derive_init(ctx); }
int EVP_PKEY_derive_set_peer(EVP_PKEY_CTX* ctx, EVP_PKEY* peer) {
  return libcrypto().EVP_PKEY_derive_set_peer(ctx, peer);
}
void EVP_PKEY_free(EVP_PKEY* pkey) { libcrypto().EVP_PKEY_free(pkey); }
int EVP_PKEY_get_raw_public_key(const EVP_PKEY* pkey, unsigned char* pub, size_t* len) {
  return libcrypto().EVP_PKEY_get_raw_public_key(pkey, pub, len);
}
int EVP_PKEY_is_a(const EVP_PKEY* pkey, const char* name) { return libcrypto().EVP_PKEY_is_a(pkey, name); }
EVP_PKEY* EVP_PKEY_new_raw_private_key(int type, ENGINE* e, const unsigned char* priv, size_t len) {
  return libcrypto().EVP_PKEY_new_raw_private_key(type, e, priv, len);
}
EVP_PKEY* EVP_PKEY_new_raw_public_key(int type, ENGINE* e, const unsigned char* pub, size_t len) {
  return libcrypto().EVP_PKEY_new_raw_public_key(type, e, pub, len);
}
int EVP_PKEY_verify(EVP_PKEY_CTX* ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs,
                    size_t tbslen) {
  return libcrypto().EVP_PKEY_verify(ctx, sig, siglen, tbs, tbslen);
}
int EVP_PKEY_verify_init(EVP_PKEY_CTX* ctx) { return libcrypto().EVP_PKEY_verify_init(ctx); }
void PKCS8_PRIV_KEY_INFO_free(PKCS8_PRIV_KEY_INFO* a) { libcrypto().PKCS8_PRIV_KEY_INFO_free(a); }
PKCS8_PRIV_KEY_INFO* d2i_PKCS8_PRIV_KEY_INFO(PKCS8_PRIV_KEY_INFO** a, const unsigned char** in, long len) {
  return libcrypto().d2i_PKCS8_PRIV_KEY_INFO(a, in, len);
}
int i2d_PUBKEY(const EVP_PKEY* a, unsigned char** pp) { return libcrypto().i2d_PUBKEY(a, pp); }
EVP_PKEY* d2i_PUBKEY(EVP_PKEY** a, const unsigned char** pp, long length) {
  return libcrypto().d2i_PUBKEY(a, pp, length);
}

// PEM, certificates and certificate requests.

int PEM_read_bio(BIO* bp, char** name, char** header, unsigned char** data, long* len) {
  return libcrypto().PEM_read_bio(bp, name, header, data, len);
}
X509* PEM_read_bio_X509(BIO* bp, X509** x, pem_password_cb* cb, void* u) {
  return libcrypto().PEM_read_bio_X509(bp, x, cb, u);
}
int PEM_write_bio_PKCS8PrivateKey(BIO* bp, const EVP_PKEY* x, const EVP_CIPHER* enc, const char* kstr,
                                  int klen, pem_password_cb* cb, void* u) {
  return libcrypto().PEM_write_bio_PKCS8PrivateKey(bp, x, enc, kstr, klen, cb, u);
}
int PEM_write_bio_X509(BIO* bp, const X509* x) { return libcrypto().PEM_write_bio_X509(bp, x); }
int PEM_write_bio_X509_REQ(BIO* bp, const X509_REQ* x) { return libcrypto().PEM_write_bio_X509_REQ(bp, x); }

ASN1_OBJECT* OBJ_nid2obj(int n) { return libcrypto().OBJ_nid2obj(n); }
X509_ALGOR* X509_ALGOR_new(void) { return libcrypto().X509_ALGOR_new(); }
void X509_ALGOR_free(X509_ALGOR* a) { libcrypto().X509_ALGOR_free(a); }
int X509_ALGOR_set0(X509_ALGOR* alg, ASN1_OBJECT* aobj, int ptype, void* pval) {
  return libcrypto().X509_ALGOR_set0(alg, aobj, ptype, pval);
}
int X509_NAME_add_entry_by_NID(X509_NAME* name, int nid, int type, const unsigned char* bytes, int len,
                               int loc, int set) {
  return libcrypto().X509_NAME_add_entry_by_NID(name, nid, type, bytes, len, loc, set);
}
X509_REQ* X509_REQ_new(void) { return libcrypto().X509_REQ_new(); }
void X509_REQ_free(X509_REQ* a) { libcrypto().X509_REQ_free(a); }
X509_NAME* X509_REQ_get_subject_name(const X509_REQ* req) {
  return libcrypto().X509_REQ_get_subject_name(req);
}
void X509_REQ_set0_signature(X509_REQ* req, ASN1_BIT_STRING* psig) {
  libcrypto().X509_REQ_set0_signature(req, psig);
}
int X509_REQ_set1_signature_algo(X509_REQ* req, X509_ALGOR* palg) {
  return libcrypto().X509_REQ_set1_signature_algo(req, palg);
}
int X509_REQ_set_pubkey(X509_REQ* x, EVP_PKEY* pkey) { return libcrypto().X509_REQ_set_pubkey(x, pkey); }
int X509_REQ_set_version(X509_REQ* x, long version) { return libcrypto().X509_REQ_set_version(x, version); }
int i2d_re_X509_REQ_tbs(X509_REQ* req, unsigned char** pp) {
  return libcrypto().i2d_re_X509_REQ_tbs(req, pp);
}
int X509_STORE_add_cert(X509_STORE* ctx, X509* x) { return libcrypto().X509_STORE_add_cert(ctx, x); }
void X509_free(X509* a) { libcrypto().X509_free(a); }
EVP_PKEY* X509_get0_pubkey(const X509* x) { return libcrypto().X509_get0_pubkey(x); }
X509* d2i_X509(X509** a, const unsigned char** in, long len) { return libcrypto().d2i_X509(a, in, len); }

}  // extern "C"
