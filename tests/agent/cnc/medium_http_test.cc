#include "agent/cnc/medium_http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "agent/config/config.h"
#include "core/log.h"

namespace ostrel::agent::cnc {
namespace {

// Secrets that must never reach a log line.
constexpr const char* kIntakeKey = "intake-secret-4b1d";
constexpr const char* kToken = "token-secret-9f2e";

TEST(RequestURLTest, JoinsTheProtocolPathOntoTheServerPath) {
  struct Case {
    const char* server;
    const char* path;
    const char* want;
  } cases[] = {
      {"https://h.example/api", "/v1/xdr-agent/agents/jobs",
       "https://h.example/api/v1/xdr-agent/agents/jobs"},
      {"https://h.example/api/", "/v1/xdr-agent/agents/jobs",
       "https://h.example/api/v1/xdr-agent/agents/jobs"},
      {"https://h.example", "/v1/xdr-agent/cert", "https://h.example/v1/xdr-agent/cert"},
      {"https://h.example:8443//a/./b/../c/?k=v#frag", "/v1/x/", "https://h.example:8443/a/c/v1/x?k=v#frag"},
      {"https://h.example/a/b", "../../../v1", "https://h.example/v1"},
      {"/api", "/v1/xdr-agent/agents/jobs", "/api/v1/xdr-agent/agents/jobs"},
  };
  for (const auto& c : cases) {
    auto url = RequestURL(c.server, c.path);
    ASSERT_TRUE(url) << c.server << ": " << url.error().Message();
    EXPECT_EQ(url->String(), c.want) << c.server << " + " << c.path;
  }
}

TEST(RequestURLTest, RedactsOnlyThePassword) {
  auto url = RequestURL("https://user:pa55@h.example/api", "/v1/x").value();
  EXPECT_EQ(url.String(true), "https://user:xxxxx@h.example/api/v1/x");
  EXPECT_EQ(url.String(), "https://user:pa55@h.example/api/v1/x");
}

TEST(RequestURLTest, CleanPathTable) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},       {"/", "/"},        {"//a//b/", "/a/b"},
               {"/../a", "/a"}, {"a/../..", ".."}, {"./a/./b/.", "a/b"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

class HTTPMediumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResetForTest();
    server_.Get("/api/v1/xdr-agent/cert", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("certificate", "text/plain");
    });
    server_.Post(R"(/api/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = std::stoi(req.matches[1]);
      // A body the medium must drain (a 204 carries none by definition).
      if (res.status != 204) res.set_content(std::string(4096, 'x'), "text/plain");
    });
    server_.Post("/api/echo", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("got:" + req.body, "application/binary");
    });
    server_.Post("/api/cut", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content_provider(100, "application/binary", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("ok", 2);
        return false;  // the connection breaks 98 bytes short
      });
    });
    server_.Post("/api/cookie", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_header("Set-Cookie", "session=abc; Path=/");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
    config::ResetForTest();
  }

  std::string serverURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
  std::shared_ptr<HTTPMedium> medium(const std::string& token = "") {
    return NewHTTPMedium({kIntakeKey, token, serverURL(), core::Context::Background(), nullptr}).value();
  }
  void record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back(req);
  }
  std::vector<httplib::Request> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  log::CaptureForTest quiet_{log::Level::kInfo};  // keeps debug lines out of the test output
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<httplib::Request> seen_;
};

TEST_F(HTTPMediumTest, SendsTheThreeHeadersAndTheBody) {
  auto withKey = medium();
  EXPECT_EQ(withKey->SendBytes("/echo", "POST", std::string("a\0b", 3)).value(), std::string("got:a\0b", 7));
  EXPECT_EQ(withKey->SendBytes("/v1/xdr-agent/cert", "GET", "").value(), "certificate");
  auto withToken = medium(kToken);
  ASSERT_TRUE(withToken->SendBytes("/echo", "POST", "x"));

  const auto requests = seen();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.get_header_value("User-Agent"), config::UserAgent());
    EXPECT_EQ(r.get_header_value("Content-Type"), "application/binary") << r.method;
  }
  EXPECT_EQ(requests[0].get_header_value("Authorization"), std::string("IntakeKey ") + kIntakeKey);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[2].get_header_value("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(HTTPMediumTest, TranslatesStatusCodes) {
  struct Case {
    int status;
    const core::Error* sentinel;  // null: a plain error, or success for 2xx
    const char* message;
  } cases[] = {
      {200, nullptr, ""},
      {204, nullptr, ""},
      {449, &ErrEnrollRequested(), "server has requested to enroll"},
      {401, &ErrAuthError(), "auth error"},
      {403, &ErrAuthError(), "auth error"},
      {404, nullptr, "server failed to process the request"},
      {400, nullptr, "server failed to process the request"},
      {500, &ErrServerError(), "server error"},
      {502, &ErrServerError(), "server error"},
      {503, &ErrServerError(), "server error"},
  };
  auto m = medium();
  for (const auto& c : cases) {
    auto got = m->SendBytes("/status/" + std::to_string(c.status), "POST", "body");
    if (c.status < 300) {
      ASSERT_TRUE(got) << c.status << ": " << got.error().Message();
      EXPECT_EQ(got->size(), c.status == 204 ? 0u : 4096u);
      continue;
    }
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error().Message(), c.message) << c.status;
    for (const core::Error* s : {&ErrEnrollRequested(), &ErrAuthError(), &ErrServerError()}) {
      EXPECT_EQ(core::Is(got.error(), *s), s == c.sentinel) << c.status << " vs " << s->Message();
    }
  }
  // Every answer above came over connections left usable: the last request still succeeds.
  EXPECT_TRUE(m->SendBytes("/echo", "POST", "again"));
}

TEST_F(HTTPMediumTest, ABodyCutShortOrBeyondTheLimitIsAFailedRead) {
  struct Case {
    std::string path;
    size_t limit;
    std::string wantError;  // a part of it; "" for success
  } cases[] = {
      {"/status/200", 4096, ""},
      {"/status/200", 4095, "response body exceeds the limit of 4095 bytes"},
      {"/cut", 4096, "transfer closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
    HTTPMediumConfig config{kIntakeKey, "", serverURL(), core::Context::Background(), nullptr};
    config.maxResponseSize = c.limit;
    auto m = NewHTTPMedium(config).value();
    log::CaptureForTest capture;
    auto got = m->SendBytes(c.path, "POST", "body");
    if (c.wantError.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find(c.wantError), std::string::npos) << got.error().Message();
    EXPECT_EQ(capture.WithMessage("Failed to read the response payload").size(), 1u);
  }
}

TEST_F(HTTPMediumTest, LogsTheOutcomeOfEachStatus) {
  log::CaptureForTest capture(log::Level::kDebug);
  auto m = medium();
  (void)m->SendBytes("/status/449", "POST", "");
  (void)m->SendBytes("/status/401", "POST", "");
  (void)m->SendBytes("/status/502", "POST", "");
  (void)m->SendBytes("/echo", "POST", "12345");
  ASSERT_EQ(capture.WithMessage("Server has requested to enroll").size(), 1u);
  EXPECT_NE(capture.WithMessage("Server has requested to enroll")[0].find(R"("level":"info")"),
            std::string::npos);
  EXPECT_EQ(capture.WithMessage("Agent is not authorized to contact Ostrel").size(), 1u);
  const auto failed = capture.WithMessage("Server failed to process the request");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(R"("status_code":502)"), std::string::npos);
  const auto sending = capture.WithMessage("Sending bytes to server");
  ASSERT_EQ(sending.size(), 4u);
  EXPECT_NE(sending[3].find(R"("parsed_url":")" + serverURL() + R"(/echo")"), std::string::npos);
  EXPECT_NE(sending[3].find(R"("sending_bytes":5)"), std::string::npos);
  EXPECT_NE(capture.WithMessage("Received the response payload")[0].find(R"("received_bytes":9)"),
            std::string::npos);
}

TEST_F(HTTPMediumTest, KeepsTheServersCookiesPerMedium) {
  auto first = medium();
  ASSERT_TRUE(first->SendBytes("/cookie", "POST", ""));
  ASSERT_TRUE(first->SendBytes("/echo", "POST", ""));
  ASSERT_TRUE(medium()->SendBytes("/echo", "POST", ""));
  const auto requests = seen();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].get_header_value("Cookie"), "session=abc");
  EXPECT_FALSE(requests[2].has_header("Cookie"));
}

TEST_F(HTTPMediumTest, ReplacesTheJarOfAGivenClient) {
  auto client = utils::NewHTTPClient();
  auto first = NewHTTPMedium({kIntakeKey, "", serverURL(), core::Context::Background(), client}).value();
  ASSERT_TRUE(first->SendBytes("/cookie", "POST", ""));
  auto second = NewHTTPMedium({kIntakeKey, "", serverURL(), core::Context::Background(), client}).value();
  EXPECT_EQ(second->Client(), client);
  ASSERT_TRUE(second->SendBytes("/echo", "POST", ""));
  EXPECT_FALSE(seen().back().has_header("Cookie"));
}

TEST_F(HTTPMediumTest, TransportFailuresAndCancellationAreReturned) {
  log::CaptureForTest capture(log::Level::kDebug);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto m = NewHTTPMedium({kIntakeKey, "", serverURL(), ctx, nullptr}).value();
  cancel();
  auto got = m->SendBytes("/echo", "POST", "x");
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), core::Canceled())) << got.error().Message();

  // A port nobody listens on: the server's own port after it has stopped.
  server_.stop();
  thread_.join();
  thread_ = std::thread([] {});
  auto refused = medium()->SendBytes("/echo", "POST", "x");
  ASSERT_FALSE(refused);
  const auto warned = capture.WithMessage("Failed to send bytes to server");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_NE(warned[1].find(R"("level":"warn")"), std::string::npos);
  EXPECT_TRUE(seen().empty());
}

TEST_F(HTTPMediumTest, AnInvalidMethodFailsBeforeAnyRequest) {
  log::CaptureForTest capture(log::Level::kDebug);
  auto got = medium()->SendBytes("/echo", "PO ST", "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), R"(net/http: invalid method "PO ST")");
  const auto lines = capture.WithMessage("Failed to send bytes to server");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"info")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("url":")"), std::string::npos);
  EXPECT_TRUE(seen().empty());
}

TEST_F(HTTPMediumTest, NeverLogsTheAuthorizationValue) {
  log::CaptureForTest capture(log::Level::kTrace);
  for (const char* token : {"", kToken}) {
    auto m = medium(token);
    for (const char* path :
         {"/echo", "/status/449", "/status/401", "/status/404", "/status/500", "/missing"}) {
      (void)m->SendBytes(path, "POST", "body");
    }
    (void)m->SendBytes("/echo", "BAD METHOD", "");
  }
  server_.stop();
  thread_.join();
  thread_ = std::thread([] {});
  (void)medium(kToken)->SendBytes("/echo", "POST", "");
  ASSERT_FALSE(capture.Lines().empty());
  for (const auto& line : capture.Lines()) {
    EXPECT_EQ(line.find(kIntakeKey), std::string::npos) << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find("Authorization"), std::string::npos) << line;
  }
}

TEST(NewHTTPMediumTest, RejectsBadConfigurationsBeforeAnyRequest) {
  const auto bg = core::Context::Background();
  struct Case {
    std::string url;
    core::Context ctx;
    const char* want;
  } cases[] = {
      {"", bg, R"(parse "": empty url)"},
      {"api.example.com/v1", bg, R"(parse "api.example.com/v1": invalid URI for request)"},
      {"v1/xdr-agent", bg, R"(parse "v1/xdr-agent": invalid URI for request)"},
      {"https:api", bg, R"(parse "https:api": invalid URI for request)"},
      {"://host/api", bg, R"(parse "://host/api": missing protocol scheme)"},
      {"https://host:port/api", bg, R"(parse "https://host:port/api": invalid port ":port" after host)"},
      {"https://host/a\nb", bg, "parse \"https://host/a\\nb\": net/url: invalid control character in URL"},
      {"https://host/api", core::Context(), "context must be provided"},
  };
  for (const auto& c : cases) {
    auto m = NewHTTPMedium({"key", "", c.url, c.ctx, nullptr});
    ASSERT_FALSE(m) << c.url;
    EXPECT_EQ(m.error().Message(), c.want);
  }
  EXPECT_TRUE(NewHTTPMedium({"key", "", "/api", bg, nullptr}));
  const HTTPMediumConfig valid{"key", "", "https://h/api", bg, nullptr};
  EXPECT_FALSE(valid.Validate());
}

}  // namespace
}  // namespace ostrel::agent::cnc
