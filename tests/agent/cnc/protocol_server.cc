#include "agent/cnc/protocol_server.h"

#include <gtest/gtest.h>

#include "agent/cnc/medium.h"
#include "devserver/management_crypto.h"

namespace ostrel::agent::cnc::testing {

namespace {

// The CN of a PEM certificate request whose key is `agentPublicKey` and whose signature verifies;
// empty (and a test failure) otherwise.
std::string checkCSR(const std::string& pem, const std::string& agentPublicKey) {
  auto request = devserver::ParseCertificateRequest(pem);
  if (!request.ok()) {
    ADD_FAILURE() << "enrolment: " << request.error().Message();
    return "";
  }
  if (request->publicKey != agentPublicKey) {
    ADD_FAILURE() << "certificate request not made for the agent's key";
    return "";
  }
  return request->commonName;
}

}  // namespace

ProtocolServer::ProtocolServer(std::string agentPublicKey) : agentPublicKey_(std::move(agentPublicKey)) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  http_.Get(std::string(kCertPath), handler);
  http_.Post(std::string(kJobsPath), handler);
  http_.Post(std::string(kEnrollPath), handler);
  http_.Post(std::string(kResultsPath), handler);
  port_ = http_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { http_.listen_after_bind(); });
  while (!http_.is_running()) std::this_thread::yield();
}

ProtocolServer::~ProtocolServer() {
  http_.stop();
  if (thread_.joinable()) thread_.join();
}

void ProtocolServer::QueueStatus(const std::string& path, int status) {
  std::lock_guard lock(mu_);
  queued_[path].push_back(status);
}

void ProtocolServer::SetStatus(const std::string& path, int status) {
  std::lock_guard lock(mu_);
  statuses_[path] = status;
}

void ProtocolServer::QueueQuery(const ::cnc::v1::Query& query) {
  ::cnc::v1::Payload payload;
  payload.set_message_type(::cnc::v1::Payload::MESSAGE_TYPE_QUERY);
  payload.set_compressed_message(CompressPayload(query.SerializeAsString()).value());
  QueuePayload(payload, true);
}

void ProtocolServer::QueuePayload(const ::cnc::v1::Payload& payload, bool encrypt) {
  std::lock_guard lock(mu_);
  replies_.push_back({payload, encrypt});
}

void ProtocolServer::SetDelay(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delays_[path] = delay;
}

std::vector<ProtocolServer::Request> ProtocolServer::Requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<Request> out;
  for (const auto& r : requests_) {
    if (path.empty() || r.path == path) out.push_back(r);
  }
  return out;
}

size_t ProtocolServer::Count(const std::string& path) const { return Requests(path).size(); }

bool ProtocolServer::WaitFor(const std::string& path, size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& r : requests_) count += r.path == path ? 1 : 0;
    return count >= n;
  });
}

int ProtocolServer::MaxConcurrentPolls() const {
  std::lock_guard lock(mu_);
  return maxPollsInFlight_;
}

void ProtocolServer::finish(Request record) {
  {
    std::lock_guard lock(mu_);
    if (record.path == kJobsPath) --pollsInFlight_;
    record.sequence = sequence_++;
    requests_.push_back(std::move(record));
  }
  changed_.notify_all();
}

void ProtocolServer::handle(const httplib::Request& req, httplib::Response& res) {
  Request record;
  record.path = req.path;
  record.method = req.method;
  record.headers = req.headers;
  record.body = req.body;
  std::chrono::milliseconds delay{0};
  int status = 0;
  {
    std::lock_guard lock(mu_);
    if (req.path == kJobsPath) maxPollsInFlight_ = std::max(maxPollsInFlight_, ++pollsInFlight_);
    if (auto it = delays_.find(req.path); it != delays_.end()) delay = it->second;
    if (auto it = queued_.find(req.path); it != queued_.end() && !it->second.empty()) {
      status = it->second.front();
      it->second.pop_front();
    } else if (auto st = statuses_.find(req.path); st != statuses_.end()) {
      status = st->second;
    }
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);

  // Every sealed request is checked, whatever the status it is answered with.
  ::cnc::v1::SealedMessage sealed;
  if (req.path != kCertPath) {
    if (!sealed.ParseFromString(req.body)) {
      ADD_FAILURE() << "request body is not a SealedMessage";
    } else {
      std::lock_guard lock(mu_);
      record.opened = protocol_.Open(sealed, agentPublicKey_, &record.message);
    }
    if (req.path == kEnrollPath && record.opened) {
      ::cnc::v1::EnrollRequest enroll;
      auto inner = DecompressPayload(record.message.payload.compressed_message());
      if (inner && enroll.ParseFromString(*inner)) {
        record.csrCommonName = checkCSR(enroll.csr(), agentPublicKey_);
      } else {
        ADD_FAILURE() << "enrolment without an EnrollRequest";
      }
    }
  }
  if (status != 0) {
    res.status = status;
    record.status = status;
    finish(std::move(record));
    return;
  }

  if (req.path == kCertPath) {
    std::lock_guard lock(mu_);
    res.set_content(protocol_.Key().CertificatePem(), "application/x-pem-file");
  } else if (req.path == kJobsPath && record.opened) {
    std::lock_guard lock(mu_);
    Reply reply;
    reply.payload.set_message_type(::cnc::v1::Payload::MESSAGE_TYPE_EMPTY);
    if (!replies_.empty()) {
      reply = replies_.front();
      replies_.pop_front();
    }
    const auto message = protocol_.Reply(record.message.header, reply.payload, reply.encrypt);
    res.set_content(message.SerializeAsString(), "application/binary");
  }
  res.status = 200;
  record.status = 200;
  finish(std::move(record));
}

}  // namespace ostrel::agent::cnc::testing
