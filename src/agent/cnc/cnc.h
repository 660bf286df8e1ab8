#pragma once
// The command channel as the agent lifecycle and the installer start it.
//
// RunCnC creates the medium and the CryptoManager (loading or creating the signing key, writing
// "agentid" and making the certificate name the process-wide AgentID), then runs three tasks until
// they have all ended: the poller, the result sender and the hourly server-key refresher.
// Cancelling the context stops the poller (which closes Queries) and the refresher at once; the
// result sender ends when the runner closes Results.
//
// Thread-safety: RunCnC blocks its caller; EnrollAgent may be called from any thread.

#include <exception>
#include <memory>
#include <string>

#include "agent/cnc/crypto.h"
#include "agent/cnc/envelopes.h"
#include "agent/utils/http_client.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task.h"

namespace ostrel::agent::cnc {

struct Config {
  std::string serverURL;
  std::string intakeKey;
  std::string token;
  core::Context context;
  // To and from the query runner; new unbuffered channels when absent.
  std::shared_ptr<QueryChannel> queries;
  std::shared_ptr<ResultChannel> results;
  // May be absent: the medium then makes the agent's client.
  std::shared_ptr<utils::HTTPClient> httpClient;

  // Zero takes the documented value (1 s polling, 1 h key refresh, the result sender's back-off).
  core::Duration serverPollingInterval{};
  core::Duration serverCertRefreshInterval{};
  core::Duration backoffInitialInterval{};
  core::Duration backoffMaxElapsedTime{};
  core::Duration backoffMaxInterval{};
  // The most bytes of a server answer and of a query decompressed from it; zero takes the
  // configuration's MaxCommandMessageSize when positive, else kDefaultMaxMessageSize.
  size_t maxMessageSize = 0;
  // Runs on the way out of a task of the channel that failed (the lifecycle passes its panic
  // handler). When empty the fault is logged and the other tasks go on.
  core::FaultHandler onFault;
};

inline constexpr core::Duration kServerCertRefreshInterval = std::chrono::hours(1);

// Runs the channel until its tasks end, then logs "CnC stops". Fails before starting anything
// when the medium, the CryptoManager, the reader or the sender cannot be made.
[[nodiscard]] core::Error RunCnC(const Config& config);

// The installer's enrolment: the same medium and CryptoManager (with "agentid"), then one
// enrolment through a reader that is not started.
[[nodiscard]] core::Error EnrollAgent(const Config& config);

// Reloads the server's signing key every `interval` (the first one interval after start) until
// `ctx` ends. A failure is logged and the previous key stays.
void refreshServerCert(const core::Context& ctx, CryptoManager& crypto,
                       core::Duration interval = kServerCertRefreshInterval);

}  // namespace ostrel::agent::cnc
