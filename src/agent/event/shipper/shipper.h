#pragma once
// The intake shipper: one HTTPS POST of a list of raw events to the log intake, classified as
// success, retryable failure or final failure. It never retries and keeps no state between calls;
// the forwarder retries with back-off and drops what is finally refused.
//
// Protocol: POST <URL> with "Content-Type: application/json", "User-Agent: <UserAgent>" and the
// body {"intake_key":"<key>","jsons":["<raw event>",...]} (each raw event in its JSON string form).
// The intake key travels only in the body.
//
//   outcome                                   error          retryable
//   payload could not be encoded              that error     no
//   request could not be made                 that error     no
//   no response (transport, TLS, cancelled)   that error     yes
//   2xx                                       none           -
//   400..499                                  RequestError   no
//   <200, 300..399, >=500                     RequestError   yes
//
// A status that arrived classifies the answer even when its body could not be read (the
// connection broke, or it exceeded kMaxAnswerBodySize); the RequestError's body is then absent.
//
// Thread-safety: Send may be called from several threads at once.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/event/raw_event.h"
#include "agent/event/shipper/request_error.h"
#include "agent/event/shipper/sender.h"
#include "core/context.h"
#include "core/result.h"

namespace ostrel::agent::utils {
class HTTPClient;
struct HTTPRequest;
}  // namespace ostrel::agent::utils

namespace ostrel::agent::event::shipper {

// The most bytes of an intake answer read; it serves only as an error text.
inline constexpr size_t kMaxAnswerBodySize = size_t{64} << 10;

struct Config {
  core::Context Context{};  // carried by every request
  std::string URL{};        // the intake batch URL; empty: DefaultIntakeBatchURL()
  std::string IntakeKey{};

  // "intake key must be provided", then "context must be provided".
  [[nodiscard]] core::Error Validate() const;
};

// The request body.
struct Payload {
  std::string IntakeKey{};
  std::vector<RawEvent> Jsons{};
};

// {"intake_key":...,"jsons":[...]}: both members always, in this order.
[[nodiscard]] core::Result<std::string> EncodePayload(const Payload& payload);

// The deployment's intake batch URL (HTTPS, path "/batch").
std::string DefaultIntakeBatchURL();

class Shipper final : public Sender {
 public:
  Acknowledgment Send(const std::vector<RawEvent>& events) override;
  // {"intake_key":<key>,"jsons": before the events' array, } after it.
  std::optional<Envelope> EncodedEnvelope() const override;
  // The same request as Send, with `payload` as its body.
  Acknowledgment SendPayload(std::string_view payload) override;
  [[nodiscard]] core::Error Validate() const { return config_.Validate(); }
  const Config& GetConfig() const { return config_; }

 private:
  friend core::Result<std::unique_ptr<Shipper>> NewShipper(Config config);
  Shipper(Config config, std::shared_ptr<utils::HTTPClient> client)
      : config_(std::move(config)), client_(std::move(client)) {}

  // Sends `request`, whose body is set, with the intake's method, URL and headers.
  Acknowledgment post(utils::HTTPRequest request);

  const Config config_;
  const std::shared_ptr<utils::HTTPClient> client_;
};

[[nodiscard]] core::Result<std::unique_ptr<Shipper>> NewShipper(Config config);

}  // namespace ostrel::agent::event::shipper
