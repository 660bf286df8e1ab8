#include "devserver/dev_ca.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/errorf.h"

namespace ostrel::devserver {
namespace {

namespace fs = std::filesystem;

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

constexpr long kValidDays = 825;
constexpr long kRenewBeforeSeconds = 24 * 3600;

core::Error opensslError(const char* what) { return core::Errorf("{}: OpenSSL failure", what); }

KeyPtr newKey() {
  std::unique_ptr<EVP_PKEY_CTX, Free> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
    return nullptr;
  }
  return KeyPtr(key);
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (self-signed when `issuer` is
// null).
CertPtr newCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial,
                       bool isCA) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidDays * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Ostrel development"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                             -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  const bool ok =
      isCA ? addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                 addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                 addExtension(cert.get(), signer, NID_subject_key_identifier, "hash")
           : addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                 addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
                 addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
                 addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
                 addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

// Writes through a temporary name and a rename, so a crash never leaves a torn PEM file behind.
core::Error writePem(const fs::path& path, mode_t mode, const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return opensslError("PEM encoding");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  const fs::path temporary = path.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return core::Errorf("cannot create {}", temporary.string());
  const bool written = ::write(fd, data, static_cast<size_t>(size)) == size && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return core::Errorf("cannot write {}", path.string());
  }
  return {};
}

bool stillValid(const TlsFiles& files) {
  std::FILE* f = std::fopen(files.ServerCert.c_str(), "r");
  if (!f) return false;
  CertPtr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!cert) return false;
  time_t soon = time(nullptr) + kRenewBeforeSeconds;
  return X509_cmp_time(X509_get0_notAfter(cert.get()), &soon) > 0 && fs::exists(files.CACert) &&
         fs::exists(files.ServerKey);
}

}  // namespace

core::Result<TlsFiles> EnsureDevelopmentCertificates(const std::string& stateDirectory) {
  std::error_code ec;
  const fs::path dir = fs::absolute(stateDirectory, ec);
  fs::create_directories(dir, ec);
  if (ec) return core::Errorf("cannot create the state directory {}: {}", dir.string(), ec.message());
  ::chmod(dir.c_str(), 0700);
  TlsFiles files{(dir / "ca.pem").string(), (dir / "server.pem").string(), (dir / "server-key.pem").string()};
  if (stillValid(files)) return files;

  KeyPtr caKey = newKey();
  KeyPtr serverKey = newKey();
  if (!caKey || !serverKey) return opensslError("key generation");
  const long serial = static_cast<long>(time(nullptr));
  CertPtr ca = newCertificate(caKey.get(), "Ostrel development CA", nullptr, caKey.get(), serial, true);
  if (!ca) return opensslError("CA certificate");
  CertPtr server = newCertificate(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), serial + 1, false);
  if (!server) return opensslError("server certificate");

  // The CA's key is not kept: the next renewal makes a new CA, and no one can sign with this one.
  if (auto err = writePem(files.ServerKey, 0600, [&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
      })) {
    return err;
  }
  if (auto err = writePem(files.ServerCert, 0644, [&](BIO* b) { return PEM_write_bio_X509(b, server.get()); })) {
    return err;
  }
  if (auto err = writePem(files.CACert, 0644, [&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); })) {
    return err;
  }
  return files;
}

}  // namespace ostrel::devserver
