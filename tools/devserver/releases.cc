#include "devserver/releases.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>
#include <sstream>

#include "core/json_string.h"

namespace ostrel::devserver {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

void jsonMember(std::string& out, std::string_view key, std::string_view value) {
  if (out.size() > 1) out += ',';
  core::AppendJSONString(out, key, false);
  out += ':';
  core::AppendJSONString(out, value, false);
}

}  // namespace

struct Releases::Key {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey;

  core::Result<std::string> Sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    size_t len = 0;
    if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, pkey.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      return core::Error::New("signing the release failed");
    }
    std::string sig(len, '\0');
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
      return core::Error::New("signing the release failed");
    }
    sig.resize(len);
    return sig;
  }
};

std::string ReleaseDescriptionName(std::string_view channel) {
  return channel.empty() ? "agent-latest-release-linux.json"
                         : "agent-latest-release-" + std::string(channel) + "-linux.json";
}

core::Result<std::unique_ptr<Releases>> Releases::New(const std::string& signingKeyPath) {
  if (signingKeyPath.empty()) {
    return std::unique_ptr<Releases>(new Releases(nullptr, "no signing key: this server was given none"));
  }
  std::ifstream in(signingKeyPath, std::ios::binary);
  if (!in) return core::Error::New("cannot read the release signing key " + signingKeyPath);
  std::ostringstream pem;
  pem << in.rdbuf();
  const std::string text = pem.str();
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free_all);
  auto key = std::make_unique<Key>();
  key->pkey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key->pkey || EVP_PKEY_is_a(key->pkey.get(), "RSA") != 1) {
    return core::Error::New(signingKeyPath + " holds no RSA private key");
  }
  return std::unique_ptr<Releases>(new Releases(std::move(key), ""));
}

Releases::Releases(std::unique_ptr<Key> key, std::string keyError)
    : key_(std::move(key)), keyError_(std::move(keyError)) {}
Releases::~Releases() = default;

core::Result<Releases::Published> Releases::Publish(const PublishRequest& request) {
  if (!key_) return core::Error::New(keyError_);
  if (request.Version.empty()) return core::Error::New("version must be provided");
  if (request.ExecutablePath.empty()) return core::Error::New("executable must be provided");
  std::ifstream in(request.ExecutablePath, std::ios::binary);
  std::ostringstream bytes;
  if (!in || !(bytes << in.rdbuf())) return core::Error::New("cannot read " + request.ExecutablePath);
  auto executable = std::make_shared<const std::string>(bytes.str());
  auto signature = key_->Sign(*executable);
  if (!signature.ok()) return signature.error();

  const std::string name = request.Name.empty() ? "ostrel-agent-" + request.Version : request.Name;
  std::string description = "{";
  jsonMember(description, "name", name);
  jsonMember(description, "version", request.Version);
  jsonMember(description, "signature", base64(*signature));
  jsonMember(description, "distribution", "linux-amd64");
  description += '}';

  const std::string file = ReleaseDescriptionName(request.Channel);
  std::lock_guard lock(mu_);
  descriptions_[file] = std::move(description);
  executables_[name] = Executable{std::move(executable), Spoil::kNone};
  return Published{file, name};
}

core::Error Releases::SpoilExecutable(const std::string& name, Spoil spoil) {
  std::lock_guard lock(mu_);
  auto it = executables_.find(name);
  if (it == executables_.end()) return core::Error::New("no release named " + core::Quote(name));
  it->second.spoil = spoil;
  return {};
}

std::map<std::string, std::string> Releases::Descriptions() const {
  std::lock_guard lock(mu_);
  return descriptions_;
}

void Releases::Register(httplib::Server& server) {
  server.Get(std::string(kReleasePathPrefix) + "(.*)",
             [this](const httplib::Request& req, httplib::Response& res) {
               const std::string file = req.matches[1];
               std::unique_lock lock(mu_);
               if (auto d = descriptions_.find(file); d != descriptions_.end()) {
                 res.set_content(d->second, "application/json");
                 return;
               }
               auto e = executables_.find(file);
               if (e == executables_.end()) {
                 res.status = 404;
                 res.set_content("no such release file", "text/plain");
                 return;
               }
               const Executable served = e->second;
               lock.unlock();
               auto bytes = served.bytes;
               if (served.spoil == Spoil::kFlipByte && !bytes->empty()) {
                 auto changed = std::make_shared<std::string>(*bytes);
                 (*changed)[changed->size() / 2] ^= 0x01;
                 bytes = std::move(changed);
               }
               const size_t end = served.spoil == Spoil::kCut ? bytes->size() / 2 : bytes->size();
               res.set_content_provider(bytes->size(), "application/octet-stream",
                                        [bytes, end](size_t offset, size_t length, httplib::DataSink& sink) {
                                          // Returning false closes the connection short of the announced
                                          // length.
                                          if (offset >= end) return false;
                                          const size_t n = std::min(length, end - offset);
                                          return sink.write(bytes->data() + offset, n);
                                        });
             });
}

}  // namespace ostrel::devserver
