#include "agent/cnc/medium_http.h"

#include "agent/cnc/messages/messages.h"
#include "agent/config/config.h"
#include "core/log.h"

namespace ostrel::agent::cnc {

namespace {

// A method is an HTTP token: at least one visible character other than separators.
bool validMethod(std::string_view method) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  if (method.empty()) return false;
  for (unsigned char c : method) {
    if (c <= 0x20 || c >= 0x7f || kSeparators.find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

core::Error HTTPMediumConfig::Validate() const {
  if (auto uri = ParseRequestURI(serverURL); !uri) return uri.error();
  if (!context.Valid()) return core::Error::New("context must be provided");
  return core::Error();
}

core::Result<std::shared_ptr<HTTPMedium>> NewHTTPMedium(HTTPMediumConfig config) {
  if (core::Error err = config.Validate()) return err;
  if (!config.httpClient) config.httpClient = utils::NewHTTPClient();
  config.httpClient->SetNewCookieJar();
  log::Debug().Msg("New HTTP Medium created");
  return std::shared_ptr<HTTPMedium>(new HTTPMedium(std::move(config)));
}

std::string HTTPMedium::authorization() const {
  return config_.token.empty() ? "IntakeKey " + config_.intakeKey : "Bearer " + config_.token;
}

core::Result<std::string> HTTPMedium::SendBytes(std::string_view path, std::string_view method,
                                                std::string_view body) {
  auto url = RequestURL(config_.serverURL, path);
  if (!url) return url.error();
  const std::string target = url->String();
  // Logs carry the URL without a password that the configured server URL may hold.
  const std::string shown = url->String(true);
  log::Debug()
      .Str("parsed_url", shown)
      .Int("sending_bytes", static_cast<int64_t>(body.size()))
      .Msg("Sending bytes to server");

  if (!validMethod(method)) {
    core::Error err = core::Error::New("net/http: invalid method " + core::Quote(method));
    log::Info().Str("url", shown).Err(err).Msg("Failed to send bytes to server");
    return err;
  }
  utils::HTTPRequest request;
  request.Method = std::string(method);
  request.URL = target;
  request.Body = std::string(body);
  request.Context = config_.context;
  request.MaxBodySize = config_.maxResponseSize > 0 ? config_.maxResponseSize : kDefaultMaxMessageSize;
  request.Headers = {
      {"User-Agent", config::UserAgent()},
      {"Content-Type", "application/binary"},
      {"Authorization", authorization()},
  };

  // The client reads the whole body before it returns, whatever the status, so the connection is
  // always left clean for reuse.
  auto response = config_.httpClient->Do(request);
  if (!response) {
    log::Warn().Err(response.error()).Msg("Failed to send bytes to server");
    return response.error();
  }
  log::Debug().Str("url", shown).Msg("Successfully sent bytes to server");

  const int status = response->StatusCode;
  if (status >= 200 && status <= 299) {
    if (response->BodyError) {
      log::Warn().Err(response->BodyError).Msg("Failed to read the response payload");
      return response->BodyError;
    }
    log::Debug()
        .Int("received_bytes", static_cast<int64_t>(response->Body.size()))
        .Msg("Received the response payload");
    return std::move(response->Body);
  }
  if (status == 449) {
    log::Info().Msg("Server has requested to enroll");
    return ErrEnrollRequested();
  }
  if (status == 401 || status == 403) {
    log::Error().Msg("Agent is not authorized to contact Ostrel");
    return ErrAuthError();
  }
  log::Error().Int("status_code", status).Msg("Server failed to process the request");
  if (status >= 500) return ErrServerError();
  return core::Error::New("server failed to process the request");
}

}  // namespace ostrel::agent::cnc
