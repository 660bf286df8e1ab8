#pragma once
// HTTPMedium: the command channel's Medium over HTTP(S). Each call sends one request to the server
// URL joined with the protocol path, with the agent's User-Agent, "Content-Type:
// application/binary" and the Authorization of its token (or intake key), and turns the status
// into the body or one of the errors of medium.h:
//   200-299 the body; 449 ErrEnrollRequested; 401/403 ErrAuthError; 500+ ErrServerError;
//   anything else "server failed to process the request".
// A 2xx whose body cannot be read whole (broken off, or longer than maxResponseSize) fails with
// the client's error after the warning "Failed to read the response payload".
// The medium never retries. The Authorization value is never logged.
//
// Thread-safety: SendBytes may be called from any number of threads at once; it keeps no state
// between calls. The HTTP client (with its cookie jar) is shared and safe for concurrent use.

#include <memory>
#include <string>
#include <string_view>

#include "agent/cnc/medium.h"
#include "agent/cnc/request_url.h"
#include "agent/utils/http_client.h"
#include "core/context.h"
#include "core/result.h"

namespace ostrel::agent::cnc {

struct HTTPMediumConfig {
  std::string intakeKey;
  // The enrolment token; when set it is sent in place of the intake key.
  std::string token;
  // The API base URL: an absolute URL, or an absolute path.
  std::string serverURL;
  // Every request is bound to it; required.
  core::Context context;
  // When absent, a new connection-keeping client of the agent is made.
  std::shared_ptr<utils::HTTPClient> httpClient;
  // The most bytes of a response body read; a longer answer fails with "response body exceeds
  // the limit of N bytes". Zero means kDefaultMaxMessageSize.
  size_t maxResponseSize = 0;

  // ServerURL must parse as a request URI (the parser's error); the context must be present
  // ("context must be provided").
  [[nodiscard]] core::Error Validate() const;
};

class HTTPMedium final : public Medium {
 public:
  [[nodiscard]] core::Result<std::string> SendBytes(std::string_view path, std::string_view method,
                                                    std::string_view body) override;
  [[nodiscard]] core::Error Validate() const { return config_.Validate(); }
  const std::shared_ptr<utils::HTTPClient>& Client() const { return config_.httpClient; }

 private:
  friend core::Result<std::shared_ptr<HTTPMedium>> NewHTTPMedium(HTTPMediumConfig config);
  explicit HTTPMedium(HTTPMediumConfig config) : config_(std::move(config)) {}
  std::string authorization() const;

  const HTTPMediumConfig config_;
};

// Validates the config, makes the client when absent and attaches a new, empty in-memory cookie
// jar to it (replacing any it had), so that the server's cookies live as long as the medium.
[[nodiscard]] core::Result<std::shared_ptr<HTTPMedium>> NewHTTPMedium(HTTPMediumConfig config);

}  // namespace ostrel::agent::cnc
