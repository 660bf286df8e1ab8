#include "agent/cnc/signing_key.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <fstream>

#include "agent/cnc/crypto_setup.h"
#include "agent/cnc/fake_medium.h"
#include "agent/cnc/identity.h"
#include "agent/cnc/private_file.h"
#include "agent/cnc/temp_dir.h"
#include "agent/cnc/test_server.h"
#include "core/log.h"
#include "platform/whole_file.h"

namespace ostrel::agent::cnc {
namespace {

using testing::TempDir;

unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string readFile(const std::filesystem::path& p) { return platform::ReadWholeFile(p.string()).value(); }

void writeFile(const std::filesystem::path& p, const std::string& data) { std::ofstream(p) << data; }

std::string pemOf(EVP_PKEY* raw) {
  ossl::PkeyPtr key(raw);
  return PrivateKeyAsPem(PrivateKey(ossl::Share(std::move(key)))).value();
}

TEST(SigningKeyTest, CreatedOnceWithMode0600ThenReloaded) {
  TempDir dir;
  const auto path = dir.Path() / kSigningKeyFileName;
  auto first = LoadOrCreateSigningKey(path);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(modeOf(path), 0600u);
  const std::string pem = readFile(path);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);

  auto second = LoadOrCreateSigningKey(path);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ((*second)->PublicKey(), (*first)->PublicKey());
  EXPECT_EQ(readFile(path), pem);
  EXPECT_EQ(GetCommonNameFromPublicKey((*second)->PublicKey()).value(),
            GetCommonNameFromPublicKey((*first)->PublicKey()).value());
}

TEST(SigningKeyTest, PemRoundTripKeepsTheKey) {
  auto key = Ed25519PrivateKey::Generate().value();
  const std::string pem = PrivateKeyAsPem(key->Key()).value();
  auto back = ED25519PrivateKeyFromPem(pem);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)->PublicKey(), key->PublicKey());
  // The block type is not examined, and text around the block is skipped.
  std::string relabelled = "comment line\n" + pem;
  for (auto pos = relabelled.find("PRIVATE KEY"); pos != std::string::npos;
       pos = relabelled.find("PRIVATE KEY", pos + 1)) {
    relabelled.replace(pos, 11, "SOMETHING  ");
  }
  auto relabelledKey = ED25519PrivateKeyFromPem(relabelled);
  ASSERT_TRUE(relabelledKey.ok()) << relabelledKey.error().Message();
  EXPECT_EQ((*relabelledKey)->PublicKey(), key->PublicKey());
}

TEST(SigningKeyTest, BadKeyFilesFailWithTheirTexts) {
  const struct {
    const char* name;
    std::string content;
    std::string message;  // exact, or empty for "any error"
  } cases[] = {
      {"not PEM", "hello", "failed to parse PEM block containing the key"},
      {"empty", "", "failed to parse PEM block containing the key"},
      {"X25519 key", pemOf(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")), "key type is not ED25519"},
      {"EC key", pemOf(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")), "key type is not ED25519"},
      {"not PKCS #8", "-----BEGIN PRIVATE KEY-----\naGVsbG8=\n-----END PRIVATE KEY-----\n", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.Path() / kSigningKeyFileName;
    writeFile(path, c.content);
    auto key = LoadOrCreateSigningKey(path);
    ASSERT_FALSE(key.ok()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(key.error().Message(), c.message) << c.name;
    }
    // A bad file is never replaced by a new key.
    EXPECT_EQ(readFile(path), c.content) << c.name;
  }
}

TEST(SigningKeyTest, MissingDirectoryIsAWriteFailure) {
  TempDir dir;
  auto key = LoadOrCreateSigningKey(dir.Path() / "absent" / kSigningKeyFileName);
  ASSERT_FALSE(key.ok());
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "absent"));
}

TEST(SigningKeyTest, CreateKeepsAKeyWrittenConcurrentlyByAnotherProcess) {
  TempDir dir;
  const auto path = dir.Path() / kSigningKeyFileName;
  auto other = Ed25519PrivateKey::Generate().value();
  ASSERT_FALSE(WritePrivateFile(path, PrivateKeyAsPem(other->Key()).value(), ExistingFile::kKeep));
  auto key = CreateSigningKey(path);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ((*key)->PublicKey(), other->PublicKey());
}

TEST(CsrTest, ParsesBackWithOpenSSL) {
  auto key = Ed25519PrivateKey::Generate().value();
  const std::string name = GetCommonNameFromPublicKey(key->PublicKey()).value();
  auto pem = BuildCSR(name, *key);
  ASSERT_TRUE(pem.ok()) << pem.error().Message();
  EXPECT_EQ(pem->rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);

  ossl::BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  ossl::X509ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(X509_REQ_verify(req.get(), pub), 1);
  EXPECT_EQ(Ed25519PublicKey::FromPkey(pub).value()->Raw(), key->PublicKey());
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_ED25519);

  const X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
  const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(entry);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)), ASN1_STRING_length(cn)),
            name);
  EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  EXPECT_EQ(sk_X509_EXTENSION_num(exts), 0);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);

  // A signature by another key does not verify against the request's key.
  auto other = Ed25519PrivateKey::Generate().value();
  EXPECT_NE(X509_REQ_verify(req.get(), other->Key().Get()), 1);
}

TEST(CsrTest, NonPrintableNamesAreEncodedAsUtf8) {
  auto key = Ed25519PrivateKey::Generate().value();
  auto pem = BuildCSR("agent_é", *key);
  ASSERT_TRUE(pem.ok());
  ossl::BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  ossl::X509ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(req);
  const ASN1_STRING* cn =
      X509_NAME_ENTRY_get_data(X509_NAME_get_entry(X509_REQ_get_subject_name(req.get()), 0));
  EXPECT_EQ(ASN1_STRING_type(cn), V_ASN1_UTF8STRING);
  EXPECT_EQ(X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())), 1);
}

TEST(CryptoSetupTest, WritesAgentIdAndReplacesTheProcessValue) {
  TempDir dir;
  auto medium = std::make_shared<testing::FakeMedium>();
  std::vector<std::string> replaced;
  AgentIdentitySettings settings{dir.Path(), [&](const std::string& id) { replaced.push_back(id); }};
  auto manager = createCryptoManager(settings, medium);
  ASSERT_TRUE(manager.ok()) << manager.error().Message();
  const std::string name = (*manager)->AgentCertificateName();
  EXPECT_EQ(readFile(dir.Path() / kAgentIDFileName), name);  // no line end
  EXPECT_EQ(modeOf(dir.Path() / kAgentIDFileName), 0600u);
  EXPECT_EQ(modeOf(dir.Path() / kSigningKeyFileName), 0600u);
  EXPECT_EQ(replaced, std::vector<std::string>{name});
  EXPECT_TRUE(medium->Requests().empty());  // the server is not contacted

  // A second start: same key, same name; a stale agentid is rewritten.
  writeFile(dir.Path() / kAgentIDFileName, "old-id\n");
  auto again = createCryptoManager(settings, medium);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->AgentCertificateName(), name);
  EXPECT_EQ(readFile(dir.Path() / kAgentIDFileName), name);
}

TEST(CryptoSetupTest, AgentIdWriteFailureIsIgnoredButKeyErrorsStop) {
  TempDir dir;
  std::filesystem::create_directory(dir.Path() / kAgentIDFileName);  // cannot be replaced by a file
  std::string replaced;
  AgentIdentitySettings settings{dir.Path(), [&](const std::string& id) { replaced = id; }};
  log::CaptureForTest capture;
  auto manager = createCryptoManager(settings, std::make_shared<testing::FakeMedium>());
  ASSERT_TRUE(manager.ok()) << manager.error().Message();
  EXPECT_EQ(replaced, (*manager)->AgentCertificateName());
  EXPECT_EQ(capture.WithMessage("Failed to write the agent ID file").size(), 1u);
  // The failed write leaves no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 2);

  TempDir bad;
  writeFile(bad.Path() / kSigningKeyFileName, pemOf(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")));
  replaced.clear();
  AgentIdentitySettings badSettings{bad.Path(), [&](const std::string& id) { replaced = id; }};
  auto refused = createCryptoManager(badSettings, std::make_shared<testing::FakeMedium>());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "key type is not ED25519");
  EXPECT_TRUE(replaced.empty());
  EXPECT_FALSE(std::filesystem::exists(bad.Path() / kAgentIDFileName));
}

}  // namespace
}  // namespace ostrel::agent::cnc
