#pragma once
// The agent's HTTP clients (intake shipper, command channel, updater) on libcurl.
//
// Settings shared by both constructors: the proxy from HTTP_PROXY/HTTPS_PROXY/NO_PROXY (either
// case; loopback and "localhost" never use it), replaced for every request by HTTPProxyURL when it
// parses; connect timeout 30 s; TLS handshake timeout 10 s; idle connections closed after 90 s;
// HTTP/2 allowed; an overall limit of 180 s per request (connection, redirects and reading the
// body; up to 10 redirects are followed). CABundlePath, when set, adds its PEM certificates to the
// system's trusted roots. NewHTTPClient keeps connections alive: at most 100 idle connections in
// all, at most 100 connections and 100 idle connections per host. NewHTTPClientWithoutKeepAlive
// opens a new connection for every request.
//
// Thread-safety: Do and every setter are safe from any thread; requests run on the calling thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace ostrel::agent::utils {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// The most bytes of a response body a request keeps unless it sets its own limit.
inline constexpr size_t kDefaultMaxResponseBodySize = size_t{16} << 20;

struct HTTPRequest {
  std::string Method = "GET";
  std::string URL;
  HTTPHeaders Headers;
  std::string Body;
  // Cancels the request when it ends; an absent context never does.
  core::Context Context;
  // When set, the response body is handed over piece by piece instead of being kept in Body;
  // returning false stops the transfer with an error.
  std::function<bool(std::string_view)> OnBody;
  // Asks for a gzip-compressed answer and decompresses it, as the platform's HTTP transport does
  // unless the caller sets Accept-Encoding itself. Off for requests whose answer is discarded:
  // compressing a two-byte answer costs the server more than sending it.
  bool AcceptCompressed = true;
  // A body the caller keeps alive until Do returns, sent instead of Body when set: a large payload
  // need not be copied into the request.
  std::optional<std::string_view> BorrowedBody{};
  // The most bytes of response body kept, counted after a gzip encoding is undone, so that a
  // server cannot make the agent hold more than this; a longer body stops the transfer (see
  // HTTPResponse::BodyError). Bodies handed to OnBody are the callback's to bound.
  size_t MaxBodySize = kDefaultMaxResponseBodySize;
};

struct HTTPResponse {
  int StatusCode = 0;
  // The final response's headers, in order (after redirects).
  HTTPHeaders Headers;
  std::string Body;
  // Set when the final status and headers arrived but the body could not be read whole (the
  // connection broke or the time limit passed while reading it, it exceeded MaxBodySize, OnBody
  // stopped it); Body is then empty. The status still stands: callers classify by it and treat
  // the body as absent.
  core::Error BodyError;

  // The first value of a header, compared without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
};

// Everything a client is built from; NewHTTPClient fills it from the configuration.
struct HTTPClientSettings {
  bool KeepAlive = true;
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds TLSHandshakeTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds IdleConnTimeout{std::chrono::seconds(90)};
  std::chrono::milliseconds Timeout{std::chrono::seconds(180)};
  int MaxIdleConns = 100;
  int MaxConnsPerHost = 100;
  int MaxIdleConnsPerHost = 100;
  // Used for every request when not empty (already validated).
  std::string ProxyURL;
  // PEM certificates trusted in addition to the system roots (already parsed).
  std::string ExtraRootsPEM;
};

class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientSettings settings);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends the request and reads the whole response. Errors (transport, TLS, time-out, cancelled
  // context) read `<Method> "<URL>": <cause>`; a cancelled context's error is kept as the cause
  // and is an error even once the status arrived. Any HTTP status is a response, not an error,
  // also when its body could not be read (HTTPResponse::BodyError, in the same form).
  [[nodiscard]] core::Result<HTTPResponse> Do(const HTTPRequest& request);

  // The overall time limit per request; zero means none.
  void SetTimeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds Timeout() const;
  // Attaches a new, empty, in-memory cookie jar, replacing any previous one. Cookies set by servers
  // are then sent back on later requests to the same host.
  void SetNewCookieJar();

  const HTTPClientSettings& Settings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<HTTPClient> NewHTTPClient();
std::shared_ptr<HTTPClient> NewHTTPClientWithoutKeepAlive();

// The settings both constructors share, read from the configuration (HTTPProxyURL, CABundlePath)
// with their error logs: "unable to read CA bundle file", "unable to parse CA bundle file",
// "invalid proxy URL provided, not using proxy".
HTTPClientSettings httpClientSettings(bool keepAlive);

// The environment proxy for a URL ("" for none), from HTTP_PROXY/HTTPS_PROXY/NO_PROXY in either
// case (exposed for tests).
std::string proxyFromEnvironment(std::string_view url);

}  // namespace ostrel::agent::utils
