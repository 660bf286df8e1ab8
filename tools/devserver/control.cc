#include "devserver/control.h"

#include <fmt/format.h>
#include <httplib.h>

#include <map>

#include "core/duration.h"
#include "core/json_string.h"
#include "core/value.h"
#include "json/decoder.h"

namespace ostrel::devserver {
namespace {

void answer(httplib::Response& res, int status, const std::string& json) {
  res.status = status;
  res.set_content(json, "application/json");
}

void fail(httplib::Response& res, int status, std::string_view message) {
  std::string body = "{\"error\":";
  core::AppendJSONString(body, message, false);
  body += '}';
  answer(res, status, body);
}

// The request body as a JSON object, or an answer of 400 and nullopt.
std::optional<core::Value> objectBody(const httplib::Request& req, httplib::Response& res) {
  core::Value body;
  if (auto err = json::Decode(req.body, body)) {
    fail(res, 400, "invalid JSON: " + err.Message());
    return std::nullopt;
  }
  if (!body.IsMap()) {
    fail(res, 400, "the body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

std::optional<int64_t> integer(const core::Value& v) {
  if (v.IsInt()) return v.AsInt();
  if (v.IsUint() && v.AsUint() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.AsUint());
  return std::nullopt;
}

core::Error setIntake(const core::Value& body, const ControlHooks& hooks) {
  std::optional<int> status;
  std::optional<core::Duration> delay;
  if (const core::Value* v = body.Find("status")) {
    auto n = integer(*v);
    if (!n || (*n != 0 && (*n < 100 || *n > 599))) return core::Error::New("status must be 0 or 100-599");
    status = static_cast<int>(*n);
  }
  if (const core::Value* v = body.Find("delay")) {
    if (!v->IsString()) return core::Error::New("delay must be a duration such as \"2s\"");
    auto d = core::ParseDuration(v->AsString());
    if (!d.ok()) return core::Error::New("delay: " + d.error().Message());
    delay = *d;
  }
  const core::Value* refuse = body.Find("refuse");
  if (refuse && !refuse->IsBool()) return core::Error::New("refuse must be true or false");
  hooks.BatchIntake->SetAnswer(status, delay);
  if (refuse) {
    for (Listener* l : hooks.AgentFacing) {
      if (refuse->AsBool()) {
        l->Close();
      } else if (auto err = l->Reopen()) {
        return err;
      }
    }
  }
  return {};
}

}  // namespace

void RegisterControl(httplib::Server& server, ControlHooks hooks) {
  auto shared = std::make_shared<const ControlHooks>(std::move(hooks));

  server.Post("/control/intake", [shared](const httplib::Request& req, httplib::Response& res) {
    auto body = objectBody(req, res);
    if (!body) return;
    if (auto err = setIntake(*body, *shared)) return fail(res, 400, err.Message());
    answer(res, 200, "{}");
  });

  server.Get("/control/stats", [shared](const httplib::Request&, httplib::Response& res) {
    answer(res, 200,
           fmt::format(R"({{"batches":{},"events":{}}})", shared->BatchIntake->AcceptedBatches(),
                       shared->BatchIntake->AcceptedEvents()));
  });

  server.Post("/control/queries", [shared](const httplib::Request& req, httplib::Response& res) {
    if (!shared->QueueQuery) return fail(res, 501, "the management side is not running");
    auto body = objectBody(req, res);
    if (!body) return;
    const core::Value* query = body->Find("query");
    if (!query || !query->IsString() || query->AsString().empty()) {
      return fail(res, 400, "query must be a non-empty string");
    }
    std::string agentId;
    if (const core::Value* id = body->Find("agent_id")) {
      if (!id->IsString()) return fail(res, 400, "agent_id must be a string");
      agentId = id->AsString();
    }
    auto queued = shared->QueueQuery(agentId, query->AsString());
    if (!queued.ok()) return fail(res, 400, queued.error().Message());
    std::string out = "{\"message_id\":";
    core::AppendJSONString(out, *queued, false);
    out += '}';
    answer(res, 200, out);
  });

  server.Post("/control/management", [shared](const httplib::Request& req, httplib::Response& res) {
    if (!shared->ForceManagementStatus) return fail(res, 501, "the management side is not running");
    auto body = objectBody(req, res);
    if (!body) return;
    const core::Value* s = body->Find("status");
    auto status = s ? integer(*s) : std::nullopt;
    if (!status || (*status != 0 && (*status < 100 || *status > 599))) {
      return fail(res, 400, "status must be 0 or 100-599");
    }
    int64_t times = 1;
    if (const core::Value* t = body->Find("times")) {
      auto n = integer(*t);
      if (!n || *n < 1) return fail(res, 400, "times must be a positive integer");
      times = *n;
    }
    shared->ForceManagementStatus(static_cast<int>(*status),
                                  static_cast<int>(std::min<int64_t>(times, INT32_MAX)));
    answer(res, 200, "{}");
  });

  server.Post("/control/releases", [shared](const httplib::Request& req, httplib::Response& res) {
    if (!shared->ReleaseFiles) return fail(res, 501, "the release side is not running");
    auto body = objectBody(req, res);
    if (!body) return;
    PublishRequest publish;
    for (auto [key, out] :
         {std::pair{"version", &publish.Version}, std::pair{"executable", &publish.ExecutablePath},
          std::pair{"channel", &publish.Channel}, std::pair{"name", &publish.Name}}) {
      if (const core::Value* v = body->Find(key)) {
        if (!v->IsString()) return fail(res, 400, std::string(key) + " must be a string");
        *out = v->AsString();
      }
    }
    auto published = shared->ReleaseFiles->Publish(publish);
    if (!published.ok()) return fail(res, 400, published.error().Message());
    std::string out = "{\"description\":";
    core::AppendJSONString(out, published->Description, false);
    out += ",\"name\":";
    core::AppendJSONString(out, published->Name, false);
    out += '}';
    answer(res, 200, out);
  });

  server.Post("/control/releases/spoil", [shared](const httplib::Request& req, httplib::Response& res) {
    if (!shared->ReleaseFiles) return fail(res, 501, "the release side is not running");
    auto body = objectBody(req, res);
    if (!body) return;
    const core::Value* name = body->Find("name");
    const core::Value* how = body->Find("spoil");
    if (!name || !name->IsString()) return fail(res, 400, "name must be a string");
    static const std::map<std::string, Spoil> kSpoils = {
        {"none", Spoil::kNone}, {"flip", Spoil::kFlipByte}, {"cut", Spoil::kCut}};
    auto spoil = how && how->IsString() ? kSpoils.find(how->AsString()) : kSpoils.end();
    if (spoil == kSpoils.end()) return fail(res, 400, "spoil must be \"none\", \"flip\" or \"cut\"");
    if (auto err = shared->ReleaseFiles->SpoilExecutable(name->AsString(), spoil->second)) {
      return fail(res, 404, err.Message());
    }
    answer(res, 200, "{}");
  });

  server.Get("/control/releases", [shared](const httplib::Request&, httplib::Response& res) {
    if (!shared->ReleaseFiles) return fail(res, 501, "the release side is not running");
    std::string out = "{";
    for (const auto& [file, description] : shared->ReleaseFiles->Descriptions()) {
      if (out.size() > 1) out += ',';
      core::AppendJSONString(out, file, false);
      out += ':';
      out += description;
    }
    out += '}';
    answer(res, 200, out);
  });

  server.Get("/control/agents", [shared](const httplib::Request&, httplib::Response& res) {
    if (!shared->Agents) return fail(res, 501, "the management side is not running");
    std::string out = "{\"agents\":[";
    bool first = true;
    for (const std::string& id : shared->Agents()) {
      if (!first) out += ',';
      first = false;
      core::AppendJSONString(out, id, false);
    }
    out += "]}";
    answer(res, 200, out);
  });
}

}  // namespace ostrel::devserver
