#include "agent/install/signature.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "agent/cnc/openssl_util.h"
#include "core/log.h"

namespace ostrel::agent::install {
namespace {

namespace ossl = cnc::ossl;

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The SHA-256 of the file, read in pieces: a release is tens of megabytes and only its digest is
// signed, so it never needs to be held whole.
core::Error fileDigest(const std::string& path, std::array<unsigned char, 32>& digest) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) return core::Error::New("open " + path + ": " + std::strerror(errno));
  ossl::MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return ossl::LastError("sha256");
  std::array<unsigned char, 1 << 16> buf{};
  size_t got;
  while ((got = std::fread(buf.data(), 1, buf.size(), file.get())) > 0) {
    if (EVP_DigestUpdate(md.get(), buf.data(), got) != 1) return ossl::LastError("sha256");
  }
  if (std::ferror(file.get())) return core::Error::New("read " + path + ": " + std::strerror(errno));
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest.data(), &len) != 1 || len != digest.size()) {
    return ossl::LastError("sha256");
  }
  return {};
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // Nothing but padding may follow padding.
      if (pad > 0) return std::nullopt;
      v[j] = base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    const unsigned bits =
        (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    // Bits left over beside the padding must be zero, so that each text has one decoding.
    if ((pad == 1 && (bits & 0xff) != 0) || (pad == 2 && (bits & 0xffff) != 0)) return std::nullopt;
    out.push_back(static_cast<char>((bits >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

bool ValidateSignature(const std::string& path, std::string_view signatureBase64,
                       std::string_view publicKeyPEM) {
  log::Info().Msg("Verifying signature of downloaded file");
  std::array<unsigned char, 32> digest{};
  if (core::Error err = fileDigest(path, digest)) {
    log::Error().Err(err).Msg("Failed to read the agent file from disk");
    return false;
  }

  std::string der;
  if (!ossl::FirstPemBlock(publicKeyPEM, &der)) {
    log::Error().Msg("Public key is not a valid PEM block");
    return false;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::PkeyPtr key(der.size() <= LONG_MAX ? d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()))
                                           : nullptr);
  if (!key) {
    log::Error().Err(ossl::LastError("x509")).Msg("Impossible to parse public key");
    return false;
  }
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1) {
    log::Error().Msg("Impossible to assert public key type");
    return false;
  }

  auto signature = DecodeBase64(signatureBase64);
  if (!signature) {
    log::Error().Err(core::Error::New("illegal base64 data")).Msg("Impossible to decode base64 signature");
    return false;
  }

  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  const bool verified = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) == 1 &&
                        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
                        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1 &&
                        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_AUTO) == 1 &&
                        EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                                        signature->size(), digest.data(), digest.size()) == 1;
  if (!verified) {
    log::Error().Err(ossl::LastError("RSA-PSS verification")).Msg("Signature verification failed");
    return false;
  }
  log::Info().Msg("Signature is valid");
  return true;
}

}  // namespace ostrel::agent::install
