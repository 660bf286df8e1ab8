#include "agent/event/shipper/shipper.h"

#include <string_view>

#include "agent/config/config.h"
#include "agent/utils/http_client.h"
#include "core/error.h"
#include "core/json_string.h"
#include "core/log.h"
#include "json/json.h"

namespace ostrel::generated {
extern const std::string_view kDefaultIntakeBatchURL;
}

namespace ostrel::agent::event::shipper {
namespace {

std::string payloadPrefix(std::string_view intakeKey) {
  std::string out = R"({"intake_key":)";
  core::AppendJSONString(out, intakeKey, false);
  out += R"(,"jsons":)";
  return out;
}

core::Result<std::string> encodePayload(std::string_view intakeKey, const std::vector<RawEvent>& events) {
  std::string out = payloadPrefix(intakeKey);
  AppendRawEventArray(out, events);
  out += '}';
  return out;
}

// A URL carrying control characters cannot be put on the wire at all; retrying would not help.
core::Error checkRequestURL(const std::string& url) {
  for (const unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return core::Error::New("parse " + core::Quote(url) + ": net/url: invalid control character in URL");
    }
  }
  return {};
}

}  // namespace

core::Error Config::Validate() const {
  if (IntakeKey.empty()) return core::Error::New("intake key must be provided");
  if (!Context.Valid()) return core::Error::New("context must be provided");
  return {};
}

core::Result<std::string> EncodePayload(const Payload& payload) {
  return encodePayload(payload.IntakeKey, payload.Jsons);
}

std::string DefaultIntakeBatchURL() { return std::string(generated::kDefaultIntakeBatchURL); }

core::Result<std::unique_ptr<Shipper>> NewShipper(Config config) {
  if (auto err = config.Validate()) return err;
  if (config.URL.empty()) config.URL = DefaultIntakeBatchURL();
  return std::unique_ptr<Shipper>(new Shipper(std::move(config), utils::NewHTTPClient()));
}

Acknowledgment Shipper::Send(const std::vector<RawEvent>& events) {
  auto body = encodePayload(config_.IntakeKey, events);
  if (!body.ok()) return {body.error(), false};
  utils::HTTPRequest request;
  request.Body = std::move(*body);
  return post(std::move(request));
}

std::optional<Sender::Envelope> Shipper::EncodedEnvelope() const {
  return Envelope{payloadPrefix(config_.IntakeKey), "}"};
}

Acknowledgment Shipper::SendPayload(std::string_view payload) {
  utils::HTTPRequest request;
  request.BorrowedBody = payload;
  return post(std::move(request));
}

Acknowledgment Shipper::post(utils::HTTPRequest request) {
  if (auto err = checkRequestURL(config_.URL)) return {err, false};

  request.Method = "POST";
  request.URL = config_.URL;
  request.Headers = {{"Content-Type", "application/json"}, {"User-Agent", config::UserAgent()}};
  request.Context = config_.Context;
  // The intake's answer is read only for an error text.
  request.AcceptCompressed = false;
  request.MaxBodySize = kMaxAnswerBodySize;

  auto response = client_->Do(request);
  if (!response.ok()) {
    log::Error().Err(response.error()).Msg("HTTP request to send logs to OSTREL failed");
    return {response.error(), true};
  }
  // A status that arrived classifies the answer even when its body was cut short: the body is
  // then absent. Taking a 2xx for no answer would send an accepted batch again, and a 4xx would
  // be retried for ever instead of dropped.
  const int status = response->StatusCode;
  if (status >= 200 && status <= 299) {
    log::Debug().Int("StatusCode", status).Msg("Events sent successfully");
    return {};
  }
  log::Error()
      .Int("StatusCode", status)
      .Err(response->BodyError)
      .Msg("HTTP request to send logs to OSTREL failed");
  std::optional<std::string> responseBody;
  if (!response->Body.empty()) responseBody = std::move(response->Body);
  return {NewRequestError(status, std::move(responseBody)), status < 400 || status >= 500};
}

}  // namespace ostrel::agent::event::shipper
