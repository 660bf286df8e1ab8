#include "agent/event/shipper/shipper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/config/config.h"
#include "agent/event/buffer/delivery_test_util.h"
#include "agent/event/shipper/intake_server.h"
#include "core/log.h"
#include "support/running_http_server.h"

namespace ostrel::agent::event::shipper {
namespace {

using testing::Ev;
using testing::IntakeServer;

std::unique_ptr<Shipper> MakeShipper(const std::string& url,
                                     const core::Context& ctx = core::Context::Background()) {
  return NewShipper(Config{.Context = ctx, .URL = url, .IntakeKey = "key-1"}).value();
}

TEST(ShipperTest, ValidationOrderAndDefaultURL) {
  EXPECT_EQ(NewShipper(Config{}).error().Message(), "intake key must be provided");
  EXPECT_EQ(NewShipper(Config{.IntakeKey = "k"}).error().Message(), "context must be provided");
  EXPECT_EQ(Config{.IntakeKey = "k"}.Validate().Message(), "context must be provided");
  auto s = NewShipper(Config{.Context = core::Context::Background(), .IntakeKey = "k"});
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE((*s)->Validate().Ok());
  const std::string url = (*s)->GetConfig().URL;
  EXPECT_EQ(url, DefaultIntakeBatchURL());
  EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
  EXPECT_TRUE(url.ends_with("/batch")) << url;
}

TEST(ShipperTest, PayloadIsKeyThenEventsAsStrings) {
  auto bytes = EncodePayload(Payload{.IntakeKey = "k<&>", .Jsons = {Ev(R"({"a":1})"), Ev("line \"two\"")}});
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, R"({"intake_key":"k<&>","jsons":["{\"a\":1}","line \"two\""]})");
  EXPECT_EQ(EncodePayload(Payload{}).value(), R"({"intake_key":"","jsons":[]})");
}

TEST(ShipperTest, SendsOnePostWithTheTwoHeadersOnly) {
  IntakeServer intake([](int, const auto&) { return IntakeServer::Answer{202, "whatever"}; });
  log::CaptureForTest capture(log::Level::kDebug);
  auto ack = MakeShipper(intake.URL())->Send({Ev(R"({"a":1})"), Ev("b")});
  EXPECT_TRUE(ack.Error.Ok()) << ack.Error.Message();
  auto requests = intake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"intake_key":"key-1","jsons":["{\"a\":1}","b"]})");
  EXPECT_EQ(requests[0].contentType, "application/json");
  EXPECT_EQ(requests[0].userAgent, config::UserAgent());
  EXPECT_FALSE(requests[0].hasAuthorization);
  EXPECT_FALSE(requests[0].hasAcceptEncoding) << "the answer is not worth compressing";
  auto lines = capture.WithMessage("Events sent successfully");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("StatusCode":202)"), std::string::npos) << lines[0];
}

TEST(ShipperTest, EncodedEventsGoInTheSameRequestAsTheirDecodedForm) {
  IntakeServer intake([](int index, const auto&) {
    return IntakeServer::Answer{index == 0 ? 200 : 400, "bad"};
  });
  auto shipper = MakeShipper(intake.URL());
  auto envelope = shipper->EncodedEnvelope();
  ASSERT_TRUE(envelope.has_value());
  EXPECT_TRUE(shipper->Send({Ev(R"({"a":1})"), Ev("b")}).Error.Ok());
  auto refused = shipper->SendPayload(envelope->before + R"(["{\"a\":1}","b"])" + envelope->after);
  EXPECT_EQ(refused.Error.Message(), "Request failed with status 400: bad");
  EXPECT_FALSE(refused.Retryable);
  auto requests = intake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(requests[1].contentType, "application/json");
  EXPECT_EQ(requests[1].userAgent, config::UserAgent());
}

TEST(ShipperTest, ClassifiesAnswers) {
  struct Case {
    int status;
    std::string body;
    bool retryable;
    std::string message;
  } cases[] = {
      {400, "bad key", false, "Request failed with status 400: bad key"},
      {404, "", false, "Request failed with status 404: "},
      {413, "too big", false, "Request failed with status 413: too big"},
      {429, "", false, "Request failed with status 429: "},
      {500, "", true, "Request failed with status 500: "},
      {503, "busy", true, "Request failed with status 503: busy"},
      {304, "", true, "Request failed with status 304: "},
  };
  for (const Case& c : cases) {
    IntakeServer intake([&](int, const auto&) { return IntakeServer::Answer{c.status, c.body}; });
    log::CaptureForTest capture;
    auto ack = MakeShipper(intake.URL())->Send({Ev("e")});
    ASSERT_FALSE(ack.Error.Ok()) << c.status;
    EXPECT_EQ(ack.Retryable, c.retryable) << c.status;
    EXPECT_EQ(ack.Error.Message(), c.message);
    const RequestError* re = core::As<RequestError>(ack.Error);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->StatusCode(), c.status);
    EXPECT_EQ(re->Body().has_value(), !c.body.empty());
    auto lines = capture.WithMessage("HTTP request to send logs to OSTREL failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"StatusCode\":" + std::to_string(c.status)), std::string::npos) << lines[0];
  }
}

// The status classifies an answer whose body is cut short or too long; the body is then absent.
TEST(ShipperTest, AnAnswerWhoseBodyCannotBeReadIsClassifiedByItsStatus) {
  struct Case {
    int status;
    size_t bodySize;  // sent whole when within the limit; above 0 and below 100 a cut body
    bool ok;
    bool retryable;
  } cases[] = {
      {200, 2, true, false},  {202, kMaxAnswerBodySize + 1, true, false},
      {400, 2, false, false}, {413, kMaxAnswerBodySize + 1, false, false},
      {503, 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " with " + std::to_string(c.bodySize) + " bytes");
    std::atomic<int> requests{0};
    ostrel::testing::RunningHTTPServer<> srv;
    srv.server.Post("/batch", [&](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.status = c.status;
      if (c.bodySize > kMaxAnswerBodySize) {
        res.set_content(std::string(c.bodySize, 'x'), "text/plain");
        return;
      }
      const size_t sent = c.bodySize;
      res.set_content_provider(100, "text/plain", [sent](size_t, size_t, httplib::DataSink& sink) {
        sink.write(std::string(sent, 'x').data(), sent);
        return false;  // the connection breaks 98 bytes short
      });
    });
    srv.start();
    log::CaptureForTest capture;
    auto ack = MakeShipper("http://127.0.0.1:" + std::to_string(srv.port) + "/batch")->Send({Ev("e")});
    EXPECT_EQ(requests.load(), 1);
    if (c.ok) {
      EXPECT_TRUE(ack.Error.Ok()) << ack.Error.Message();
      continue;
    }
    EXPECT_EQ(ack.Retryable, c.retryable);
    const RequestError* re = core::As<RequestError>(ack.Error);
    ASSERT_NE(re, nullptr) << ack.Error.Message();
    EXPECT_EQ(re->StatusCode(), c.status);
    EXPECT_FALSE(re->Body().has_value());
    EXPECT_EQ(ack.Error.Message(), "Request failed with status " + std::to_string(c.status) + ": ");
  }
}

TEST(ShipperTest, NoResponseIsRetryable) {
  int port = 0;
  {
    IntakeServer closed([](int, const auto&) { return IntakeServer::Answer{}; });
    port = closed.Port();
  }
  log::CaptureForTest capture;
  auto ack = MakeShipper("http://127.0.0.1:" + std::to_string(port) + "/batch")->Send({Ev("e")});
  EXPECT_FALSE(ack.Error.Ok());
  EXPECT_TRUE(ack.Retryable);
  EXPECT_EQ(core::As<RequestError>(ack.Error), nullptr);
  EXPECT_EQ(capture.WithMessage("HTTP request to send logs to OSTREL failed").size(), 1u);

  auto bad = MakeShipper("not a url at all")->Send({Ev("e")});
  EXPECT_FALSE(bad.Error.Ok());
}

TEST(ShipperTest, CancellationDuringRequestIsARetryableTransportError) {
  std::atomic<bool> release{false};
  IntakeServer intake([&](int, const auto&) {
    while (!release) std::this_thread::yield();
    return IntakeServer::Answer{};
  });
  const auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto shipper = MakeShipper(intake.URL(), ctx);
  std::jthread canceller([&intake, cancel = cancel] {
    while (intake.Requests().empty()) std::this_thread::yield();
    cancel();
  });
  auto ack = shipper->Send({Ev("e")});
  release = true;
  EXPECT_FALSE(ack.Error.Ok());
  EXPECT_TRUE(ack.Retryable);
}

TEST(RequestErrorTest, IsIgnoresTheStatusAndSeesThroughWrapping) {
  const core::Error e500 = NewRequestError(500, std::nullopt);
  const core::Error e404 = NewRequestError(404, std::string("nope"));
  EXPECT_TRUE(core::Is(e500, e404));
  EXPECT_TRUE(core::Is(core::Error::Wrap("sending: " + e500.Message(), e500), e404));
  EXPECT_TRUE(core::Is(e500, core::Error::Wrap("outer", e404)));
  EXPECT_FALSE(core::Is(e500, core::Error::New("Request failed with status 500: ")));
  EXPECT_FALSE(core::Is(core::Error::New("other"), e404));
  EXPECT_EQ(e500.Message(), "Request failed with status 500: ");
  EXPECT_EQ(e404.Code(), 404);
}

}  // namespace
}  // namespace ostrel::agent::event::shipper
