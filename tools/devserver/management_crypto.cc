/*
 * Wraps OpenSSL in functions that take and return plain byte strings and report failures through
 * core::Result, holding OpenSSL objects in owning pointers so that early returns release them. A
 * SigningKey takes over one Ed25519 private key, and its public key and certificate are derived
 * from it once, while it is built. For messages, DeriveKey turns one side's private key, the other
 * side's public key and a salt into the key that AesGcmSeal and AesGcmOpen need. For enrolment,
 * ParseCertificateRequest extracts a proven key and a requested name, while AgentCertificateName
 * computes the name that belongs to a key.
 */
#include "devserver/management_crypto.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/errorf.h"
#include "core/uuid.h"

namespace ostrel::devserver {

namespace {

// The pointer type selects the matching release function, so Ptr works only for types that have an
// overload here.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// AgentCertificateName hashes this into its result: another value would give the same key a
// different name.
constexpr std::string_view kAgentNamespace = "542d6c2c-99c9-4809-bdd3-e4886894e07a";
// Sealing and opening both size their buffers from this, so the two must go on sharing it.
constexpr size_t kTagSize = 16;

// Both overloads only reinterpret the pointer, so the string must outlive the use. The writable
// one does not grow the string: callers size the buffer before passing it.
const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// "<what>: <first reason of the OpenSSL error queue>", emptying the queue so that a later failure
// does not report a stale reason.
core::Error opensslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // Reported as it stands when the queue was empty, that is, when the code is 0.
  char reason[256] = "unknown OpenSSL failure";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  return core::Errorf("{}: {}", what, reason);
}

// The BIO keeps ownership of the bytes behind `data`, so they are copied out before the caller's
// Ptr frees it.
std::string bioContents(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// Serves key types that need no parameters, such as Ed25519 and X25519. An EC key would also need
// a curve, so NonEd25519CertificatePem generates its key another way.
core::Result<Ptr<EVP_PKEY>> keygen(int id) {
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(id, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    return opensslError("key generation");
  }
  return Ptr<EVP_PKEY>(key);
}

// Works for Ed25519 and X25519 alike, since both have 32-byte public keys. `len` carries the
// buffer size in and the key length out.
core::Result<std::string> rawPublic(EVP_PKEY* key) {
  std::string out(32, '\0');
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, u(out), &len) != 1 || len != 32) return opensslError("raw public key");
  return out;
}

// A certificate holding `key`, signed by itself; `md` is null for Ed25519.
core::Result<std::string> selfSignedPem(EVP_PKEY* key, const EVP_MD* md) {
  Ptr<X509> cert(X509_new());
  if (!cert) return opensslError("X509_new");
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starts an hour in the past, so a peer whose clock runs slightly behind does not see a
  // certificate that is not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 825L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("ostrel-devserver management"), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  // Signing comes last because the signature covers the fields set above. X509_sign returns the
  // signature's size on success, hence the test for <= 0 rather than != 1.
  if (X509_set_pubkey(cert.get(), key) != 1 || X509_sign(cert.get(), key, md) <= 0) {
    return opensslError("certificate signature");
  }
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return opensslError("certificate PEM");
  return bioContents(bio.get());
}

// Writes a sibling temporary file, syncs it and renames it over `path`, so a reader finds the old
// content or the new but no partial file. An empty Error means success.
core::Error writePrivateFile(const std::string& path, std::string_view data) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  std::error_code ec;
  // Only a directory created here is narrowed to its owner; an existing one keeps its permissions.
  if (target.has_parent_path() && !fs::exists(target.parent_path(), ec)) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return core::Errorf("create {}: {}", target.parent_path().string(), ec.message());
    fs::permissions(target.parent_path(), fs::perms::owner_all, ec);
  }
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::Errorf("open {}: {}", temp, std::strerror(errno));
  ::fchmod(fd, 0600);  // an older temporary file may have had looser bits
  size_t written = 0;
  // write may accept fewer bytes than asked: if 100 of 119 are taken, the next pass sends the
  // remaining 19 from offset 100. An interrupted call is simply repeated.
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return core::Errorf("write {}: {}", temp, std::strerror(err));
    }
    written += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return core::Errorf("write {}: {}", temp, std::strerror(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return core::Errorf("rename {}: {}", path, std::strerror(err));
  }
  return {};
}

}  // namespace

SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

// Takes ownership of `pkey` at once, so each failure below frees it through the destructor and
// callers must not free it themselves.
core::Result<std::unique_ptr<SigningKey>> SigningKey::fromPkey(void* pkey) {
  std::unique_ptr<SigningKey> key(new SigningKey(pkey));
  EVP_PKEY* k = static_cast<EVP_PKEY*>(pkey);
  if (EVP_PKEY_get_id(k) != EVP_PKEY_ED25519) return core::Error::New("key type is not ED25519");
  auto pub = rawPublic(k);
  if (!pub.ok()) return pub.error();
  key->publicKey_ = std::move(*pub);
  // The certificate is not stored with the key but rebuilt on each load: its dates change after a
  // restart while the key inside stays the same.
  auto cert = selfSignedPem(k, nullptr);
  if (!cert.ok()) return cert.error();
  key->certificatePem_ = std::move(*cert);
  return key;
}

core::Result<std::unique_ptr<SigningKey>> SigningKey::Generate() {
  auto key = keygen(EVP_PKEY_ED25519);
  if (!key.ok()) return key.error();
  return fromPkey(key->release());
}

core::Result<std::unique_ptr<SigningKey>> SigningKey::FromPem(std::string_view pem) {
  // The BIO reads `pem` in place without copying, so the text must stay alive until parsing ends.
  Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return opensslError("BIO_new_mem_buf");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    ERR_clear_error();
    return core::Error::New("failed to parse PEM block containing the key");
  }
  return fromPkey(key);
}

// A file that is found but cannot be opened or parsed is an error and is not replaced, since a new
// key would break the trust of agents that hold the old one.
core::Result<std::unique_ptr<SigningKey>> SigningKey::LoadOrCreate(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    Ptr<BIO> bio(BIO_new_file(path.c_str(), "rb"));
    if (!bio) return opensslError("open " + path);
    std::string pem;
    char buf[4096];
    int n = 0;
    while ((n = BIO_read(bio.get(), buf, sizeof buf)) > 0) pem.append(buf, static_cast<size_t>(n));
    auto key = FromPem(pem);
    if (!key.ok()) return core::Errorf("{}: {}", path, key.error());
    return key;
  }
  auto key = Generate();
  if (!key.ok()) return key.error();
  auto pem = (*key)->PrivateKeyPem();
  if (!pem.ok()) return pem.error();
  if (core::Error err = writePrivateFile(path, *pem)) return err;
  return key;
}

core::Result<std::string> SigningKey::PrivateKeyPem() const {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is passed, so the PEM is unencrypted and FromPem can read it back
  // without one.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), static_cast<EVP_PKEY*>(key_), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    return opensslError("private key PEM");
  }
  return bioContents(bio.get());
}

core::Result<std::string> SigningKey::Sign(std::string_view message) const {
  Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  size_t len = sig.size();
  // The digest argument is null because Ed25519 does its own hashing. It also needs the whole
  // message in one call, so there is no update step.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) != 1 ||
      EVP_DigestSign(ctx.get(), u(sig), &len, u(message), message.size()) != 1) {
    return opensslError("Ed25519 signature");
  }
  return sig;
}

core::Result<std::string> NonEd25519CertificatePem() {
  Ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return opensslError("EC key generation");
  // Unlike Ed25519, ECDSA signs a digest, so one has to be named here.
  return selfSignedPem(key.get(), EVP_sha256());
}

// A key of the wrong length, a malformed signature and a mismatch all yield false. The error queue
// is cleared so that a rejected signature does not surface as the reason for a later, unrelated
// failure.
bool VerifyEd25519(std::string_view rawPublicKey, std::string_view message, std::string_view signature) {
  Ptr<EVP_PKEY> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u(rawPublicKey), rawPublicKey.size()));
  Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  const bool ok =
      key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), u(signature), signature.size(), u(message), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

core::Result<std::string> NewX25519PrivateKey() {
  auto key = keygen(EVP_PKEY_X25519);
  if (!key.ok()) return key.error();
  std::string raw(32, '\0');
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_private_key(key->get(), u(raw), &len) != 1) return opensslError("raw private key");
  return raw;
}

core::Result<std::string> X25519PublicKey(std::string_view rawPrivate) {
  Ptr<EVP_PKEY> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u(rawPrivate), rawPrivate.size()));
  if (!key) return opensslError("X25519 private key");
  return rawPublic(key.get());
}

// Both sides reach the same key: each combines its own private key with the other's public key,
// and the salt must match too.
core::Result<std::string> DeriveKey(std::string_view rawPrivate, std::string_view rawPublic,
                                    std::string_view salt) {
  Ptr<EVP_PKEY> priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u(rawPrivate), rawPrivate.size()));
  if (!priv) return opensslError("X25519 private key");
  Ptr<EVP_PKEY> pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u(rawPublic), rawPublic.size()));
  if (!pub) return opensslError("X25519 public key");
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  std::string secret(32, '\0');
  size_t len = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), u(secret), &len) != 1) {
    return opensslError("X25519");
  }
  if (secret.find_first_not_of('\0') == std::string::npos)
    return core::Error::New("X25519 shared secret is zero");

  // HKDF through the EVP_PKEY interface, a different route from the agent's EVP_KDF one.
  Ptr<EVP_PKEY_CTX> kdf(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  // 32 bytes is the key length that AesGcmSeal and AesGcmOpen insist on.
  std::string key(32, '\0');
  size_t keyLen = key.size();
  if (!kdf || EVP_PKEY_derive_init(kdf.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(kdf.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(kdf.get(), u(salt), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(kdf.get(), u(secret), static_cast<int>(secret.size())) != 1 ||
      EVP_PKEY_derive(kdf.get(), u(key), &keyLen) != 1) {
    return opensslError("HKDF");
  }
  return key;
}

core::Result<std::string> AesGcmSeal(std::string_view key, std::string_view iv, std::string_view plaintext) {
  if (key.size() != 32 || iv.size() != 12)
    return core::Error::New("AES-256-GCM needs a 32-byte key and a 12-byte IV");
  Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  // GCM does not pad, so a 100-byte plaintext gives 116 bytes: 100 of ciphertext, then the tag at
  // offset len + fin.
  std::string out(plaintext.size() + kTagSize, '\0');
  int len = 0, fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u(key), u(iv)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), u(out), &len, u(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), u(out) + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, u(out) + len + fin) != 1) {
    return opensslError("AES-GCM seal");
  }
  return out;
}

core::Result<std::string> AesGcmOpen(std::string_view key, std::string_view iv, std::string_view ciphertext) {
  if (key.size() != 32 || iv.size() != 12)
    return core::Error::New("AES-256-GCM needs a 32-byte key and a 12-byte IV");
  // Too short to hold a tag. Checked before the subtraction below, which would otherwise wrap
  // around; the error is the same as for a failed tag.
  if (ciphertext.size() < kTagSize) return core::Error::New("message authentication failed");
  const size_t n = ciphertext.size() - kTagSize;
  // Copied because the control call below takes a non-const pointer.
  std::string tag(ciphertext.substr(n));
  std::string plain(n, '\0');
  Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u(key), u(iv)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), u(plain), &len, u(ciphertext), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return opensslError("AES-GCM open");
  }
  // The tag is compared only here, so `plain` is unauthenticated until this succeeds and is not
  // returned when it fails.
  if (EVP_DecryptFinal_ex(ctx.get(), u(plain) + len, &fin) != 1) {
    ERR_clear_error();
    return core::Error::New("message authentication failed");
  }
  return plain;
}

core::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(u(out), static_cast<int>(n)) != 1) return opensslError("random source");
  return out;
}

core::Result<std::string> AgentCertificateName(std::string_view rawPublicKey) {
  Ptr<EVP_PKEY> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u(rawPublicKey), rawPublicKey.size()));
  if (!key) return opensslError("Ed25519 public key");
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the output itself, so it has to be released with
  // OPENSSL_free.
  const int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return opensslError("SubjectPublicKeyInfo");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), digest);
  OPENSSL_free(der);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // The UUID is computed over this 64-character text, not the 32 raw bytes. A digest byte 0xa7
  // becomes "a7"; upper-case digits would change every name.
  for (unsigned char c : digest) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 0xf]);
  }
  return core::Uuid::NewV5(core::Uuid::Parse(kAgentNamespace).value(), hex).String();
}

core::Result<CertificateRequest> ParseCertificateRequest(std::string_view pem) {
  Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Ptr<X509_REQ> req(bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!req) {
    ERR_clear_error();
    return core::Error::New("no certificate request in the enrolment");
  }
  // Borrowed from `req`: it must not be freed, and is valid only while `req` lives.
  EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    ERR_clear_error();
    return core::Error::New("certificate request key is not ED25519");
  }
  // Proves that the requester holds the private key. Whether the common name fits that key is not
  // checked here; the caller can compare it with AgentCertificateName.
  if (X509_REQ_verify(req.get(), key) != 1) {
    ERR_clear_error();
    return core::Error::New("certificate request signature is not valid");
  }
  CertificateRequest out;
  auto pub = rawPublic(key);
  if (!pub.ok()) return pub.error();
  out.publicKey = std::move(*pub);
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  // Starting from -1 searches from the first entry, so the first common name counts if there are
  // several.
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return core::Error::New("certificate request has no common name");
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  // Copied by explicit length and without character set conversion, so embedded zero bytes survive
  // into later comparisons.
  out.commonName.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                        static_cast<size_t>(ASN1_STRING_length(value)));
  return out;
}

}  // namespace ostrel::devserver
