// The release side of the development server: what it publishes is signed so that the agent's
// verification accepts it, and its spoils change exactly what they say.

#include "devserver/releases.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/value.h"
#include "json/decoder.h"
#include "support/running_http_server.h"

namespace ostrel::devserver {
namespace {

namespace fs = std::filesystem;

class ReleasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel-releases-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_file((dir_ / "key.pem").c_str(), "w"),
                                                      &BIO_free_all);
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    bio.reset();
    std::ofstream(dir_ / "agent", std::ios::binary) << executable_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // RSA-PSS, SHA-256, MGF1-SHA-256, the salt length read from the signature: the agent's rule.
  bool verifies(const std::string& message, const std::string& signatureBase64) {
    std::string sig(signatureBase64.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(sig.data()),
                                  reinterpret_cast<const unsigned char*>(signatureBase64.data()),
                                  static_cast<int>(signatureBase64.size()));
    if (n < 0) return false;
    sig.resize(static_cast<size_t>(n) - std::count(signatureBase64.begin(), signatureBase64.end(), '='));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    return EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key_.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1 &&
           EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  }

  fs::path dir_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
  const std::string executable_ = std::string(100000, 'x') + "end";
};

TEST_F(ReleasesTest, PublishedReleasesAreSignedAndServed) {
  auto releases = Releases::New((dir_ / "key.pem").string());
  ASSERT_TRUE(releases.ok()) << releases.error().Message();
  ostrel::testing::RunningHTTPServer<> http;
  (*releases)->Register(http.server);
  http.start();
  httplib::Client client("127.0.0.1", http.port);

  auto published = (*releases)->Publish(
      {.Version = "v0.2.0", .ExecutablePath = (dir_ / "agent").string(), .Channel = "beta"});
  ASSERT_TRUE(published.ok()) << published.error().Message();
  EXPECT_EQ(published->Description, "agent-latest-release-beta-linux.json");
  EXPECT_EQ(published->Name, "ostrel-agent-v0.2.0");

  auto description = client.Get("/v1/xdr-agent/download/agent-latest-release-beta-linux.json");
  ASSERT_TRUE(description && description->status == 200);
  core::Value v;
  ASSERT_FALSE(json::Decode(description->body, v)) << description->body;
  EXPECT_EQ(v.Find("version")->AsString(), "v0.2.0");
  EXPECT_EQ(v.Find("name")->AsString(), "ostrel-agent-v0.2.0");
  EXPECT_TRUE(verifies(executable_, v.Find("signature")->AsString()));

  EXPECT_EQ(client.Get("/v1/xdr-agent/download/agent-latest-release-linux.json")->status, 404)
      << "nothing was published on the general release";
  auto whole = client.Get("/v1/xdr-agent/download/ostrel-agent-v0.2.0");
  ASSERT_TRUE(whole && whole->status == 200);
  EXPECT_EQ(whole->body, executable_);

  ASSERT_FALSE((*releases)->SpoilExecutable("ostrel-agent-v0.2.0", Spoil::kFlipByte));
  auto flipped = client.Get("/v1/xdr-agent/download/ostrel-agent-v0.2.0");
  ASSERT_TRUE(flipped && flipped->status == 200);
  ASSERT_EQ(flipped->body.size(), executable_.size());
  size_t differing = 0;
  for (size_t i = 0; i < executable_.size(); ++i) differing += flipped->body[i] != executable_[i];
  EXPECT_EQ(differing, 1u);
  EXPECT_FALSE(verifies(flipped->body, v.Find("signature")->AsString()));

  ASSERT_FALSE((*releases)->SpoilExecutable("ostrel-agent-v0.2.0", Spoil::kCut));
  auto cut = client.Get("/v1/xdr-agent/download/ostrel-agent-v0.2.0");
  EXPECT_TRUE(!cut || cut->body.size() < executable_.size()) << "the answer breaks off";

  EXPECT_TRUE((*releases)->SpoilExecutable("other", Spoil::kCut));
}

TEST_F(ReleasesTest, RefusesWhatItCannotSign) {
  auto keyless = Releases::New("");
  ASSERT_TRUE(keyless.ok());
  auto refused = (*keyless)->Publish({.Version = "v0.2.0", .ExecutablePath = (dir_ / "agent").string()});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("no signing key"), std::string::npos);

  auto releases = Releases::New((dir_ / "key.pem").string());
  ASSERT_TRUE(releases.ok());
  EXPECT_FALSE((*releases)->Publish({.Version = "", .ExecutablePath = (dir_ / "agent").string()}).ok());
  EXPECT_FALSE(
      (*releases)->Publish({.Version = "v0.2.0", .ExecutablePath = (dir_ / "missing").string()}).ok());
  std::ofstream(dir_ / "not-a-key.pem") << "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  EXPECT_FALSE(Releases::New((dir_ / "not-a-key.pem").string()).ok());
}

}  // namespace
}  // namespace ostrel::devserver
