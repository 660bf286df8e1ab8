#pragma once
// The development intake: accepts the agent's batch POSTs on "/batch", checks them as the real
// intake would (a JSON object {"intake_key": text, "jsons": [text, ...]} sent as application/json)
// and shows every accepted event on its sink. It answers 200 with an empty JSON object, 400 with a
// short reason for a malformed payload, 401 for a key other than the expected one, 415 for another
// content type. For tests and demonstrations it can instead answer every well-formed batch with a
// chosen status, and wait before answering.
//
// Thread-safety: handlers run on the HTTP server's threads; the counters are atomic.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "devserver/event_sink.h"

namespace httplib {
class Server;
}

namespace ostrel::devserver {

inline constexpr std::string_view kBatchPath = "/batch";

struct IntakeOptions {
  std::string IntakeKey{};  // empty: any non-empty key is accepted
  int Status = 0;           // non-zero: the answer to every well-formed batch (events shown only for 2xx)
  core::Duration Delay{};   // wait before answering
};

struct Batch {
  std::string intakeKey{};
  std::vector<std::string> events{};
};

// Checks one request body; the error text is the body of the 400 answer.
[[nodiscard]] core::Result<Batch> ParseBatch(std::string_view body);

class Intake {
 public:
  Intake(IntakeOptions options, EventSink& sink) : options_(std::move(options)), sink_(sink) {}

  void Register(httplib::Server& server);

  int64_t AcceptedBatches() const { return acceptedBatches_.load(); }
  int64_t AcceptedEvents() const { return acceptedEvents_.load(); }

 private:
  const IntakeOptions options_;
  EventSink& sink_;
  std::atomic<int64_t> acceptedBatches_{0};
  std::atomic<int64_t> acceptedEvents_{0};
};

}  // namespace ostrel::devserver
