#include "agent/cnc/identity.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>

#include "agent/cnc/openssl_util.h"
#include "core/uuid.h"

namespace ostrel::agent::cnc {

namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

core::Result<ossl::PkeyPtr> ed25519PublicKey(std::string_view raw) {
  if (raw.size() != 32)
    return core::Error::New("invalid Ed25519 public key: length " + std::to_string(raw.size()));
  ossl::PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(raw), raw.size()));
  if (!key) return ossl::LastError("invalid Ed25519 public key");
  return key;
}

// PrintableString when every character allows it, as certificate tooling commonly expects,
// UTF8String otherwise.
int nameStringType(std::string_view s) {
  for (unsigned char c : s) {
    const bool printable =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos;
    if (!printable) return V_ASN1_UTF8STRING;
  }
  return V_ASN1_PRINTABLESTRING;
}

}  // namespace

core::Result<std::string> GetCommonNameFromPublicKey(std::string_view ed25519PublicKeyRaw) {
  auto key = ed25519PublicKey(ed25519PublicKeyRaw);
  if (!key) return key.error();
  unsigned char* der = nullptr;
  const int derLen = i2d_PUBKEY(key->get(), &der);
  if (derLen <= 0) return ossl::LastError("failed to encode the public key");
  std::unique_ptr<unsigned char, ossl::OpensslFree> owned(der);
  unsigned char digest[32];
  unsigned int digestLen = 0;
  if (EVP_Digest(der, static_cast<size_t>(derLen), digest, &digestLen, EVP_sha256(), nullptr) != 1) {
    return ossl::LastError("SHA-256 failed");
  }
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (unsigned int i = 0; i < digestLen; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  static const core::Uuid kNamespace = core::Uuid::Parse(kAgentNamespace).value();
  return core::Uuid::NewV5(kNamespace, hex).String();
}

core::Result<std::string> BuildCSR(std::string_view name, const Signer& signer) {
  if (name.size() > INT_MAX) return core::Error::New("common name too long");
  auto pub = ed25519PublicKey(signer.PublicKey());
  if (!pub) return pub.error();
  ossl::X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_pubkey(req.get(), pub->get()) != 1) {
    return ossl::LastError("failed to build the certificate request");
  }
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, nameStringType(name), bytes(name),
                                 static_cast<int>(name.size()), -1, 0) != 1) {
    return ossl::LastError("failed to set the certificate request subject");
  }

  // The signature goes through the Signer so that the key need not be an OpenSSL object: set the
  // algorithm, encode the request info, sign those bytes and attach the signature.
  std::unique_ptr<X509_ALGOR, decltype(&X509_ALGOR_free)> algo(X509_ALGOR_new(), &X509_ALGOR_free);
  if (!algo || X509_ALGOR_set0(algo.get(), OBJ_nid2obj(NID_ED25519), V_ASN1_UNDEF, nullptr) != 1 ||
      X509_REQ_set1_signature_algo(req.get(), algo.get()) != 1) {
    return ossl::LastError("failed to set the certificate request algorithm");
  }
  unsigned char* tbs = nullptr;
  const int tbsLen = i2d_re_X509_REQ_tbs(req.get(), &tbs);
  if (tbsLen <= 0) return ossl::LastError("failed to encode the certificate request");
  std::unique_ptr<unsigned char, ossl::OpensslFree> ownedTbs(tbs);
  auto sig = signer.Sign(std::string_view(reinterpret_cast<const char*>(tbs), static_cast<size_t>(tbsLen)));
  if (!sig) return sig.error();
  ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
  if (bits == nullptr || ASN1_BIT_STRING_set(bits, reinterpret_cast<unsigned char*>(sig->data()),
                                             static_cast<int>(sig->size())) != 1) {
    ASN1_BIT_STRING_free(bits);
    return ossl::LastError("failed to set the certificate request signature");
  }
  // A signature is a whole number of bytes: no unused bits.
  bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
  bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
  X509_REQ_set0_signature(req.get(), bits);

  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) {
    return ossl::LastError("failed to encode the certificate request");
  }
  return ossl::BioContents(bio.get());
}

}  // namespace ostrel::agent::cnc
