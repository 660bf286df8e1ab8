#pragma once
// The transport of the command channel as the rest of it sees it: one byte string sent to one path
// of the management server, the response body back.
//
// Thread-safety: implementations are shared by the poller, the result sender, the key refresher
// and the enrolment, and must allow concurrent calls.

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace ostrel::agent::cnc {

inline constexpr std::string_view kCertPath = "/v1/xdr-agent/cert";
inline constexpr std::string_view kEnrollPath = "/v1/xdr-agent/agents/enroll";
inline constexpr std::string_view kJobsPath = "/v1/xdr-agent/agents/jobs";
inline constexpr std::string_view kResultsPath = "/v1/xdr-agent/agents/results";

// The statuses a caller acts on, compared with core::Is (they may arrive wrapped). Each is one
// value for the life of the process.
// 449: the server does not know the agent's key yet; enrol, then try again.
inline const core::Error& ErrEnrollRequested() {
  static const core::Error kErr = core::Error::New("server has requested to enroll");
  return kErr;
}
// 500 and above: worth retrying later.
inline const core::Error& ErrServerError() {
  static const core::Error kErr = core::Error::New("server error");
  return kErr;
}
// 401 and 403: the intake key or token is refused; retrying does not help.
inline const core::Error& ErrAuthError() {
  static const core::Error kErr = core::Error::New("auth error");
  return kErr;
}

class Medium {
 public:
  virtual ~Medium() = default;
  // `path` is relative to the server URL; `method` is "GET" or "POST". Returns the response body.
  [[nodiscard]] virtual core::Result<std::string> SendBytes(std::string_view path, std::string_view method,
                                                            std::string_view body) = 0;
};

}  // namespace ostrel::agent::cnc
