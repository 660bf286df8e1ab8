#pragma once
// The development intake: accepts the agent's batch POSTs on "/batch", checks them as the real
// intake would (a JSON object {"intake_key": text, "jsons": [text, ...]} sent as application/json)
// and shows every accepted event on its sink. It answers 200 with an empty JSON object, 400 with a
// short reason for a malformed payload, 401 for a key other than the expected one, 415 for another
// content type. For tests and demonstrations it can instead answer every well-formed batch with a
// chosen status, and wait before answering; both can be changed while it runs.
//
// Thread-safety: handlers run on the HTTP server's threads; the counters are atomic and the answer
// mode is guarded, so SetAnswer may be called from any thread.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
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
  Intake(IntakeOptions options, EventSink& sink)
      : intakeKey_(std::move(options.IntakeKey)), status_(options.Status), delay_(options.Delay), sink_(sink) {}

  void Register(httplib::Server& server);

  // From now on, answer every well-formed batch with `status` (0: as the real intake would) after
  // waiting `delay`; an absent value keeps the current one.
  void SetAnswer(std::optional<int> status, std::optional<core::Duration> delay);

  int64_t AcceptedBatches() const { return acceptedBatches_.load(); }
  int64_t AcceptedEvents() const { return acceptedEvents_.load(); }

 private:
  const std::string intakeKey_;
  mutable std::mutex mu_;
  int status_;
  core::Duration delay_;
  EventSink& sink_;
  std::atomic<int64_t> acceptedBatches_{0};
  std::atomic<int64_t> acceptedEvents_{0};
};

}  // namespace ostrel::devserver
