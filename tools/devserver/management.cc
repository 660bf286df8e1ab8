#include "devserver/management.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "core/errorf.h"
#include "core/json_string.h"
#include "core/log.h"
#include "core/uuid.h"
#include "json/encoder.h"

namespace ostrel::devserver {

namespace {

using agent::cnc::CompressPayload;
using agent::cnc::DecompressPayload;

bool isFinal(v1::QueryResult::QueryStatus status) {
  return status == v1::QueryResult::QUERY_STATUS_FINISHED ||
         status == v1::QueryResult::QUERY_STATUS_CANCELED || status == v1::QueryResult::QUERY_STATUS_ERROR;
}

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A credential of one scheme: a configured value must match; otherwise any non-empty one does.
bool credentialMatches(std::string_view given, const std::string& expected) {
  if (given.empty()) return false;
  return expected.empty() || sameSecret(given, expected);
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string ResultLine(const std::string& agentId, const std::string& transaction, bool encrypted,
                       const v1::QueryResult& result) {
  std::string line = "{\"agent_id\":";
  core::AppendJSONString(line, agentId, false);
  line += ",\"message_id\":";
  core::AppendJSONString(line, result.id(), false);
  line += ",\"transaction\":";
  core::AppendJSONString(line, transaction, false);
  line += ",\"status\":";
  core::AppendJSONString(line, v1::QueryResult::QueryStatus_Name(result.status()), false);
  line += result.success() ? ",\"success\":true" : ",\"success\":false";
  line += ",\"error\":";
  core::AppendJSONString(line, result.error(), false);
  line += encrypted ? ",\"encrypted\":true" : ",\"encrypted\":false";
  line += ",\"rows\":[";
  for (int i = 0; i < result.results_size(); ++i) {
    if (i > 0) line += ',';
    // A row is one JSON text; one that is not stays visible as a string rather than breaking the line.
    std::string compact;
    if (json::Compact(compact, result.results(i), false)) {
      core::AppendJSONString(line, result.results(i), false);
    } else {
      line += compact;
    }
  }
  line += "]}";
  return line;
}

Management::Management(ManagementOptions options, std::shared_ptr<const SigningKey> key, EventSink& sink)
    : options_(std::move(options)), sink_(sink), protocol_(std::move(key), options_.MaxTransactions) {}

core::Result<std::unique_ptr<Management>> Management::New(ManagementOptions options, EventSink& sink) {
  core::Result<std::unique_ptr<SigningKey>> key =
      options.StateDirectory.empty()
          ? SigningKey::Generate()
          : SigningKey::LoadOrCreate(
                (std::filesystem::path(options.StateDirectory) / kManagementKeyFileName).string());
  if (!key.ok()) return core::Errorf("management signing key: {}", key.error());
  std::shared_ptr<const SigningKey> shared(std::move(*key));
  return std::unique_ptr<Management>(new Management(std::move(options), std::move(shared), sink));
}

void Management::Register(httplib::Server& server) {
  auto route = [this](Refusal (Management::*handle)(const httplib::Request&, httplib::Response&)) {
    return [this, handle](const httplib::Request& req, httplib::Response& res) { serve(req, res, handle); };
  };
  server.Get(std::string(kManagementCertPath), route(&Management::handleCert));
  server.Post(std::string(kManagementEnrollPath), route(&Management::handleEnroll));
  server.Post(std::string(kManagementJobsPath), route(&Management::handleJobs));
  server.Post(std::string(kManagementResultsPath), route(&Management::handleResults));
}

core::Result<std::string> Management::QueueQuery(std::string agentId, std::string query) {
  if (query.empty()) return core::Error::New("query must be provided");
  if (!agentId.empty()) {
    auto id = core::Uuid::Parse(agentId);
    if (!id.ok()) {
      std::string quoted;
      core::AppendJSONString(quoted, agentId, false);
      return core::Error::New("invalid agent id " + quoted);
    }
    agentId = id->String();
  }
  std::string messageId = core::Uuid::NewV4().String();
  {
    std::lock_guard lock(mu_);
    queued_[agentId].push_back({messageId, std::move(query)});
  }
  log::Info().Str("agent_id", agentId).Str("message_id", messageId).Msg("Query queued");
  return messageId;
}

void Management::ForceStatus(int status, int times) {
  if (status != 0 && (status < 100 || status > 599)) {
    log::Warn().Int("status", status).Msg("Refused to force an invalid status");
    return;
  }
  std::lock_guard lock(mu_);
  forcedStatus_ = status;
  forcedTimes_ = status == 0 ? 0 : times;
}

std::vector<std::string> Management::Agents() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, key] : agents_) out.push_back(id);
  return out;
}

size_t Management::QueuedQueries(const std::string& agentId) const {
  std::lock_guard lock(mu_);
  auto it = queued_.find(agentId);
  return it == queued_.end() ? 0 : it->second.size();
}

bool Management::takeForcedStatus(int* status) {
  std::lock_guard lock(mu_);
  if (forcedStatus_ == 0) return false;
  *status = forcedStatus_;
  if (forcedTimes_ > 0 && --forcedTimes_ == 0) forcedStatus_ = 0;
  return true;
}

bool Management::authorized(const std::string& authorization) const {
  constexpr std::string_view kKey = "IntakeKey ";
  constexpr std::string_view kBearer = "Bearer ";
  const std::string_view value(authorization);
  if (value.substr(0, kKey.size()) == kKey) {
    return credentialMatches(value.substr(kKey.size()), options_.IntakeKey);
  }
  if (value.substr(0, kBearer.size()) == kBearer) {
    return credentialMatches(value.substr(kBearer.size()), options_.Token);
  }
  return false;
}

void Management::serve(const httplib::Request& req, httplib::Response& res,
                       Refusal (Management::*handle)(const httplib::Request&, httplib::Response&)) {
  int forced = 0;
  if (takeForcedStatus(&forced)) {
    log::Info().Str("path", req.path).Int("status_code", forced).Msg("Answered with the forced status");
    res.status = forced;
    return;
  }
  Refusal refusal;
  if (!authorized(req.get_header_value("Authorization"))) {
    refusal = {401, "missing or unknown credentials"};
  } else {
    refusal = (this->*handle)(req, res);
  }
  if (refusal.status == 0) return;
  log::Warn()
      .Str("path", req.path)
      .Int("status_code", refusal.status)
      .Str("reason", refusal.reason)
      .Msg("Refused an agent request");
  res.status = refusal.status;
  res.set_content(refusal.reason, "text/plain");
}

std::variant<Management::Checked, Management::Refusal> Management::checkAgentRequest(
    const std::string& body) {
  v1::SealedMessage message;
  v1::Header claimed;
  if (!message.ParseFromString(body)) return Refusal{400, "body is not a sealed message"};
  // The header is read before its signature is checked only to learn whose key checks it.
  if (!claimed.ParseFromString(message.header())) return Refusal{400, "header does not parse"};
  std::string agentKey;
  {
    std::lock_guard lock(mu_);
    auto it = agents_.find(claimed.source());
    if (it == agents_.end()) return Refusal{449, "agent is not enrolled"};
    agentKey = it->second;
  }
  auto opened = protocol_.Open(message, agentKey);
  if (!opened.ok()) {
    return Refusal{core::Is(opened.error(), ErrSignatureNotValid()) ? 401 : 400, opened.error().Message()};
  }
  return Checked{claimed.source(), std::move(*opened)};
}

Management::Refusal Management::handleCert(const httplib::Request&, httplib::Response& res) {
  res.set_content(CertificatePem(), "application/x-pem-file");
  return {};
}

Management::Refusal Management::handleEnroll(const httplib::Request& req, httplib::Response& res) {
  v1::SealedMessage message;
  v1::Header header;
  v1::Payload payload;
  v1::EnrollRequest enroll;
  if (!message.ParseFromString(req.body)) return {400, "body is not a sealed message"};
  if (!header.ParseFromString(message.header())) return {400, "header does not parse"};
  // An enrolment opens a transaction of its own, so its payload can only be in clear.
  if (!header.payload_iv().empty()) return {400, "enrolment payload is encrypted"};
  if (!payload.ParseFromString(message.payload())) return {400, "payload does not parse"};
  if (payload.message_type() != v1::Payload::MESSAGE_TYPE_ENROLL_REQUEST) return {400, "not an enrolment"};
  auto inner = DecompressPayload(payload.compressed_message());
  if (!inner.ok() || !enroll.ParseFromString(*inner)) return {400, "enrolment without an EnrollRequest"};
  auto request = ParseCertificateRequest(enroll.csr());
  if (!request.ok()) return {400, request.error().Message()};
  auto name = AgentCertificateName(request->publicKey);
  if (!name.ok()) return {400, name.error().Message()};
  if (request->commonName != *name) return {400, "certificate request names another agent than its key"};
  if (header.source() != *name) return {400, "source is not the agent of the certificate request"};
  // The header must be signed by the key being enrolled: only its holder can enrol it.
  if (!VerifyEd25519(request->publicKey, message.header(), message.signature())) {
    return {401, ErrSignatureNotValid().Message()};
  }
  bool known = false;
  {
    std::lock_guard lock(mu_);
    known = agents_.count(*name) != 0;
    agents_[*name] = request->publicKey;
  }
  log::Info()
      .Str("agent_id", *name)
      .Str("name", payload.agent_info().name())
      .Str("hostname", payload.agent_info().hostname())
      .Bool("again", known)
      .Msg("Agent enrolled");
  res.status = 200;
  return {};
}

Management::Refusal Management::handleJobs(const httplib::Request& req, httplib::Response& res) {
  auto checked = checkAgentRequest(req.body);
  if (auto* refusal = std::get_if<Refusal>(&checked)) return *refusal;
  const Checked& poll = std::get<Checked>(checked);
  if (poll.message.payload.message_type() != v1::Payload::MESSAGE_TYPE_EMPTY) return {400, "not a poll"};
  const std::string& transaction = poll.message.header.transaction();
  if (transaction.empty()) return {400, "no transaction"};

  // The agent's own queue first, then the one for any agent.
  std::optional<Queued> query;
  std::string fromQueue;
  {
    std::lock_guard lock(mu_);
    for (const std::string& queue : {poll.agentId, std::string()}) {
      auto it = queued_.find(queue);
      if (it == queued_.end() || it->second.empty()) continue;
      query = std::move(it->second.front());
      it->second.pop_front();
      fromQueue = queue;
      break;
    }
  }

  v1::Payload reply;
  reply.set_timestamp(nowNanos());
  reply.set_message_type(v1::Payload::MESSAGE_TYPE_EMPTY);
  if (query) {
    v1::Query wire;
    wire.set_id(query->messageId);
    wire.set_query(query->query);
    auto compressed = CompressPayload(wire.SerializeAsString());
    if (!compressed.ok()) return {500, compressed.error().Message()};
    reply.set_message_type(v1::Payload::MESSAGE_TYPE_QUERY);
    reply.set_compressed_message(std::move(*compressed));
  }
  auto sealed = protocol_.Reply(poll.message.header, reply, true);
  if (!sealed.ok()) {
    protocol_.Forget(transaction);
    if (query) {
      std::lock_guard lock(mu_);
      queued_[fromQueue].push_front(std::move(*query));
    }
    return {500, sealed.error().Message()};
  }
  if (query) {
    std::lock_guard lock(mu_);
    delivered_[transaction] = {poll.agentId, query->messageId};
    // Transactions whose key the protocol has let go can no longer carry results.
    if (delivered_.size() > options_.MaxTransactions) {
      std::erase_if(delivered_,
                    [this](const auto& entry) { return !protocol_.HoldsTransaction(entry.first); });
    }
  } else {
    protocol_.Forget(transaction);
  }
  if (query) {
    log::Info()
        .Str("agent_id", poll.agentId)
        .Str("message_id", query->messageId)
        .Str("transaction", transaction)
        .Msg("Query delivered");
  }
  res.status = 200;
  res.set_content(sealed->SerializeAsString(), "application/binary");
  return {};
}

Management::Refusal Management::handleResults(const httplib::Request& req, httplib::Response& res) {
  auto checked = checkAgentRequest(req.body);
  if (auto* refusal = std::get_if<Refusal>(&checked)) return *refusal;
  const Checked& sent = std::get<Checked>(checked);
  const v1::Payload& payload = sent.message.payload;
  if (payload.message_type() != v1::Payload::MESSAGE_TYPE_QUERY_RESULT) return {400, "not a query result"};
  v1::QueryResult result;
  auto inner = DecompressPayload(payload.compressed_message());
  if (!inner.ok() || !result.ParseFromString(*inner)) return {400, "result without a QueryResult"};

  const std::string& transaction = sent.message.header.transaction();
  {
    std::lock_guard lock(mu_);
    auto it = delivered_.find(transaction);
    if (it == delivered_.end() || it->second.agentId != sent.agentId) {
      return {400, "no query of this agent under this transaction"};
    }
    if (it->second.messageId != result.id()) return {400, "result for another query than the transaction's"};
    if (isFinal(result.status())) delivered_.erase(it);
  }
  if (isFinal(result.status())) protocol_.Forget(transaction);
  sink_.Write({ResultLine(sent.agentId, transaction, sent.message.encrypted, result)});
  res.status = 200;
  return {};
}

}  // namespace ostrel::devserver
