#include "devserver/intake.h"

#include <httplib.h>

#include <thread>

#include "json/decoder.h"

namespace ostrel::devserver {

core::Result<Batch> ParseBatch(std::string_view body) {
  core::Value payload;
  if (auto err = json::Decode(body, payload)) return core::Error::New("invalid JSON: " + err.Message());
  if (!payload.IsMap()) return core::Error::New("payload must be a JSON object");
  Batch batch;
  const core::Value* key = payload.Find("intake_key");
  if (!key || !key->IsString() || key->AsString().empty()) {
    return core::Error::New("intake_key must be a non-empty string");
  }
  batch.intakeKey = key->AsString();
  const core::Value* jsons = payload.Find("jsons");
  if (!jsons || !jsons->IsList()) return core::Error::New("jsons must be an array of strings");
  for (const core::Value& e : jsons->AsList()) {
    if (!e.IsString()) return core::Error::New("jsons must be an array of strings");
    batch.events.push_back(e.AsString());
  }
  return batch;
}

void Intake::SetAnswer(std::optional<int> status, std::optional<core::Duration> delay) {
  std::lock_guard lock(mu_);
  if (status) status_ = *status;
  if (delay) delay_ = *delay;
}

void Intake::Register(httplib::Server& server) {
  server.Post(std::string(kBatchPath), [this](const httplib::Request& req, httplib::Response& res) {
    int forced = 0;
    core::Duration delay{};
    {
      std::lock_guard lock(mu_);
      forced = status_;
      delay = delay_;
    }
    if (delay > core::Duration::zero()) std::this_thread::sleep_for(delay);
    const std::string contentType = req.get_header_value("Content-Type");
    if (contentType.rfind("application/json", 0) != 0) {
      res.status = 415;
      res.set_content("Content-Type must be application/json", "text/plain");
      return;
    }
    auto batch = ParseBatch(req.body);
    if (!batch.ok()) {
      res.status = 400;
      res.set_content(batch.error().Message(), "text/plain");
      return;
    }
    if (!intakeKey_.empty() && batch->intakeKey != intakeKey_) {
      res.status = 401;
      res.set_content("unknown intake key", "text/plain");
      return;
    }
    const int status = forced != 0 ? forced : 200;
    if (status >= 200 && status < 300) {
      sink_.Write(batch->events);
      acceptedBatches_.fetch_add(1);
      acceptedEvents_.fetch_add(static_cast<int64_t>(batch->events.size()));
    }
    res.status = status;
    res.set_content("{}", "application/json");
  });
}

}  // namespace ostrel::devserver
