// libFuzzer target for what the agent does with a management server's answer to a poll: the
// SealedMessage is parsed, its header's signature checked against the server key, the transaction
// keys agreed, the payload opened with AES-256-GCM and parsed, and a query decompressed within the
// size limit and parsed into the value the runner receives. Every input must end in that value or
// in an error with a message, never a crash, a hang or unbounded memory.
//
// The first input byte chooses how the rest reaches the agent:
//   bit 0 clear   the rest is the answer's body as sent, unsigned: it must be refused;
//   bit 0 set     the harness holds the server's keys and seals an answer of the rest, signed and,
//                 with bit 1 set, encrypted, so that the parsing behind the checks is reached.
// For sealed answers the next byte is the length of a serialised Header merged over the correct
// reply header (so the fuzzer may name other keys, salts, IVs or transactions; the result is still
// signed, and encrypted with the salt and IV it names), and bits 2-3 of the first byte say what
// the remaining bytes are:
//   0  the serialised Payload;
//   1  the compressed inner message of a MESSAGE_TYPE_QUERY payload;
//   2  the inner Query message itself, compressed by the harness.
//   cnc_sealed_fuzz -max_len=65536 -timeout=10 -rss_limit_mb=2048 tests/agent/cnc/fuzz/corpus
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/cnc/crypto.h"
#include "agent/cnc/incoming.h"
#include "agent/cnc/medium.h"
#include "agent/cnc/primitives.h"
#include "agent/cnc/signing_key.h"
#include "agent/cnc/test_server.h"
#include "core/log.h"
#include "devserver/management_crypto.h"

namespace ostrel::agent::cnc {
namespace {

namespace v1 = ::cnc::v1;
using core::Error;
using core::Result;

// Small enough that a compressed bomb costs milliseconds, not the 16 MB of the default.
constexpr size_t kMaxMessageSize = size_t{1} << 20;

constexpr uint8_t kSealed = 1;
constexpr uint8_t kEncrypt = 2;
constexpr uint8_t kBodyShift = 2;
enum Body : uint8_t { kPayloadBytes = 0, kCompressedQuery = 1, kInnerQuery = 2 };

// The server side of one exchange: the certificate for the key load, and for the jobs path an
// answer made from the agent's request by the current input.
class ScriptedMedium : public Medium {
 public:
  explicit ScriptedMedium(std::string certificatePem) : certificatePem_(std::move(certificatePem)) {}

  Result<std::string> SendBytes(std::string_view path, std::string_view, std::string_view body) override {
    if (path == kCertPath) return certificatePem_;
    if (path == kJobsPath && answer) return answer(body);
    return Error::New("unexpected request");
  }

  std::function<Result<std::string>(std::string_view request)> answer;

 private:
  const std::string certificatePem_;
};

struct Harness {
  testing::TestServer server;
  std::shared_ptr<ScriptedMedium> medium;
  std::shared_ptr<CryptoManager> crypto;
  std::shared_ptr<IncomingReader> reader;
  std::string poll;
};

Harness& harness() {
  static Harness* h = [] {
    auto* made = new Harness;
    made->medium = std::make_shared<ScriptedMedium>(made->server.Key().CertificatePem());
    auto agentKey = Ed25519PrivateKey::Generate();
    if (!agentKey) __builtin_trap();
    auto crypto = NewCryptoManager({*agentKey, nullptr}, made->medium);
    if (!crypto) __builtin_trap();
    made->crypto = *crypto;
    IncomingReaderConfig config;
    config.medium = made->medium;
    config.context = core::Context::Background();
    config.maxMessageSize = kMaxMessageSize;
    auto reader = NewIncomingReader(std::move(config), made->crypto);
    if (!reader) __builtin_trap();
    made->reader = *reader;
    made->poll = made->reader->BuildEmptyPayload().SerializeAsString();
    return made;
  }();
  return *h;
}

// A correctly signed answer to the agent's request, built from the input's header overrides and
// payload bytes. A fault of the harness's own traps, so that it is never mistaken for the agent's.
Result<std::string> sealAnswer(Harness& h, std::string_view request, uint8_t flags,
                               std::string_view overrides, std::string_view rest) {
  v1::SealedMessage sealedRequest;
  v1::Header requestHeader;
  if (!sealedRequest.ParseFromString(std::string(request)) ||
      !requestHeader.ParseFromString(sealedRequest.header())) {
    __builtin_trap();  // the agent's own request must always parse
  }
  const std::string serverKey = h.server.TransactionKey(requestHeader.transaction());
  auto serverPublic = devserver::X25519PublicKey(serverKey);
  if (!serverPublic) __builtin_trap();

  v1::Header header;
  header.set_source(requestHeader.source());
  header.set_nonce(requestHeader.nonce());
  header.set_transaction(requestHeader.transaction());
  header.set_public_key(*serverPublic);
  if (flags & kEncrypt) {
    header.set_hkdf_salt(testing::Random(32));
    header.set_payload_iv(testing::Random(12));
  }
  v1::Header merged;
  if (merged.ParseFromString(std::string(overrides))) header.MergeFrom(merged);

  std::string payload;
  switch ((flags >> kBodyShift) & 3) {
    case kCompressedQuery:
    case kInnerQuery: {
      v1::Payload p;
      p.set_message_type(v1::Payload::MESSAGE_TYPE_QUERY);
      if (((flags >> kBodyShift) & 3) == kInnerQuery) {
        auto compressed = CompressPayload(rest);
        if (!compressed) __builtin_trap();
        p.set_compressed_message(std::move(*compressed));
      } else {
        p.set_compressed_message(std::string(rest));
      }
      payload = p.SerializeAsString();
      break;
    }
    default:
      payload = std::string(rest);
  }

  if (!header.payload_iv().empty()) {
    // The server's side of the key agreement, with whatever salt and IV the header names; a
    // derivation the server itself refuses (an IV of the wrong size) leaves the payload clear.
    auto key = devserver::DeriveKey(serverKey, requestHeader.public_key(), header.hkdf_salt());
    if (key) {
      auto sealed = devserver::AesGcmSeal(*key, header.payload_iv(), payload);
      if (sealed) payload = std::move(*sealed);
    }
  }

  v1::SealedMessage answer;
  answer.set_version(1);
  answer.set_header(header.SerializeAsString());
  answer.set_payload(std::move(payload));
  h.server.Resign(&answer);
  return answer.SerializeAsString();
}

void checkError(const Error& err) {
  if (!err || err.Message().empty()) __builtin_trap();
}

void checkOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  Harness& h = harness();
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view overrides;
  if (flags & kSealed) {
    const size_t n = rest.empty() ? 0 : std::min<size_t>(static_cast<uint8_t>(rest[0]), rest.size() - 1);
    overrides = rest.empty() ? rest : rest.substr(1, n);
    rest = rest.empty() ? rest : rest.substr(1 + n);
  }

  h.medium->answer = [&](std::string_view request) -> Result<std::string> {
    if (!(flags & kSealed)) return std::string(rest);
    return sealAnswer(h, request, flags, overrides, rest);
  };
  const std::string transaction = GenerateTransactionID();
  auto unsealed = h.reader->GetServerMessage(h.poll, transaction);
  h.medium->answer = nullptr;

  if (!unsealed) {
    checkError(unsealed.error());
  } else {
    // Without the server's key nothing can pass the signature check.
    if (!(flags & kSealed)) __builtin_trap();
    if (unsealed->payload.message_type() == v1::Payload::MESSAGE_TYPE_QUERY) {
      auto query = h.reader->DecodeQuery(*unsealed);
      if (!query) {
        checkError(query.error());
      } else if (query->transaction != unsealed->transaction) {
        __builtin_trap();
      }
    }
    h.crypto->RemoveTransaction(unsealed->transaction);
  }
  h.crypto->RemoveTransaction(transaction);
  h.server.Forget(transaction);
}

}  // namespace
}  // namespace ostrel::agent::cnc

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ostrel::log::SetLevel(ostrel::log::Level::kDisabled);
  // The protobuf runtime reports every string field with invalid UTF-8 on stderr; at fuzzing
  // rates that floods the logs (the parse failure itself is what the harness checks).
  google::protobuf::SetLogHandler(nullptr);
  ostrel::agent::cnc::harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::agent::cnc::checkOne(data, size);
  return 0;
}
