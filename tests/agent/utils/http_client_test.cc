#include "agent/utils/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "agent/config/config.h"
#include "agent/utils/test_tls.h"
#include "core/log.h"
#include "support/running_http_server.h"

namespace ostrel::agent::utils {
namespace {

namespace fs = std::filesystem;

using ostrel::testing::RunningHTTPServer;

class HTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResetForTest();
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(v);
    }
    dir_ = fs::temp_directory_path() / ("http-client-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    config::ResetForTest();
    fs::remove_all(dir_);
  }
  std::string url(int port, const std::string& path, const char* scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
  }
  fs::path dir_;
};

TEST_F(HTTPClientTest, SendsTheRequestAndReadsTheWholeResponse) {
  RunningHTTPServer<> srv;
  srv.server.Post("/v1/batch", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 202;
    res.set_header("X-Seen-Method", req.method);
    res.set_header("X-Seen-Agent", req.get_header_value("User-Agent"));
    res.set_header("X-Has-Content-Type", req.has_header("Content-Type") ? "yes" : "no");
    res.set_header("X-Has-Expect", req.has_header("Expect") ? "yes" : "no");
    res.set_header("X-Seen-Accept-Encoding", req.get_header_value("Accept-Encoding"));
    res.set_content("got:" + req.body, "text/plain");
  });
  srv.server.Put("/put", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Content-Length") + "|" + req.get_header_value("Content-Type"),
                    "text/plain");
  });
  srv.start();
  auto client = NewHTTPClient();
  HTTPRequest req;
  req.Method = "POST";
  req.URL = url(srv.port, "/v1/batch");
  req.Headers = {{"User-Agent", "OSTRELEndpointAgent/v1"}};
  req.Body = std::string(4096, 'x');  // large enough that a client might wait for 100-continue
  auto res = client->Do(req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->StatusCode, 202);
  EXPECT_EQ(res->Body, "got:" + req.Body);
  EXPECT_EQ(res->Header("x-seen-method"), "POST");
  EXPECT_EQ(res->Header("X-Seen-Agent"), "OSTRELEndpointAgent/v1");
  EXPECT_EQ(res->Header("X-Has-Content-Type"), "no");
  EXPECT_EQ(res->Header("X-Has-Expect"), "no");
  EXPECT_EQ(res->Header("X-Seen-Accept-Encoding"), "gzip");
  EXPECT_EQ(res->Header("Content-Type"), "text/plain");
  EXPECT_EQ(res->Header("absent"), "");

  HTTPRequest put{"PUT", url(srv.port, "/put"), {{"Content-Type", "application/json"}}, "", {}, {}};
  auto p = client->Do(put);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->Body, "0|application/json");

  req.AcceptCompressed = false;
  auto plain = client->Do(req);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(plain->Header("X-Seen-Accept-Encoding"), "");
  EXPECT_EQ(plain->Body, "got:" + req.Body);

  const std::string borrowed = "borrowed body";
  req.BorrowedBody = borrowed;  // sent instead of Body
  auto lent = client->Do(req);
  ASSERT_TRUE(lent.ok()) << lent.error().Message();
  EXPECT_EQ(lent->Body, "got:borrowed body");

  HTTPRequest missing{"GET", url(srv.port, "/nope"), {}, "", {}, {}};
  auto m = client->Do(missing);
  ASSERT_TRUE(m.ok());  // a status is a response, not an error
  EXPECT_EQ(m->StatusCode, 404);

  std::string streamed;
  HTTPRequest big{"POST", url(srv.port, "/v1/batch"), {}, "abc", {}, [&](std::string_view d) {
                    streamed.append(d);
                    return true;
                  }};
  auto s = client->Do(big);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(streamed, "got:abc");
  EXPECT_TRUE(s->Body.empty());
}

TEST_F(HTTPClientTest, KeepAliveReusesTheConnectionAndTheOtherClientDoesNot) {
  RunningHTTPServer<> srv;
  std::mutex mu;
  std::vector<int> ports;
  srv.server.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ports.push_back(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  srv.start();
  for (bool keepAlive : {true, false}) {
    ports.clear();
    auto client = keepAlive ? NewHTTPClient() : NewHTTPClientWithoutKeepAlive();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->Do({"GET", url(srv.port, "/"), {}, "", {}, {}}).ok());
    std::set<int> distinct(ports.begin(), ports.end());
    EXPECT_EQ(distinct.size(), keepAlive ? 1u : 3u) << "keepAlive=" << keepAlive;
  }
}

TEST_F(HTTPClientTest, CookieJarKeepsServerCookiesUntilReplaced) {
  RunningHTTPServer<> srv;
  srv.server.Get("/set", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "session=abc; Path=/");
  });
  srv.server.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Cookie"), "text/plain");
  });
  srv.start();
  auto client = NewHTTPClient();
  auto echo = [&] { return client->Do({"GET", url(srv.port, "/echo"), {}, "", {}, {}}).value().Body; };
  ASSERT_TRUE(client->Do({"GET", url(srv.port, "/set"), {}, "", {}, {}}).ok());
  EXPECT_EQ(echo(), "");  // no jar: nothing kept
  client->SetNewCookieJar();
  ASSERT_TRUE(client->Do({"GET", url(srv.port, "/set"), {}, "", {}, {}}).ok());
  EXPECT_EQ(echo(), "session=abc");
  client->SetNewCookieJar();
  EXPECT_EQ(echo(), "");
}

TEST_F(HTTPClientTest, CancellationAndOverallTimeLimit) {
  // Declared before the server, so that its handlers have finished before these go.
  std::promise<void> arrived;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> once{false};
  RunningHTTPServer<> srv;
  srv.server.Get("/slow", [&arrived, &once, released](const httplib::Request&, httplib::Response& res) {
    if (!once.exchange(true)) arrived.set_value();
    released.wait();
    res.set_content("late", "text/plain");
  });
  srv.start();
  auto client = NewHTTPClient();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread canceller([&, cancelFn = cancel] {
    arrived.get_future().wait();
    cancelFn();
  });
  HTTPRequest req{"GET", url(srv.port, "/slow"), {}, "", ctx, {}};
  auto res = client->Do(req);
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(core::Is(res.error(), core::Canceled()));
  EXPECT_EQ(res.error().Message(), "Get \"" + req.URL + "\": context canceled");

  client->SetTimeout(std::chrono::milliseconds(50));
  EXPECT_EQ(client->Timeout(), std::chrono::milliseconds(50));
  auto timedOut = client->Do({"GET", url(srv.port, "/slow"), {}, "", {}, {}});
  release.set_value();
  ASSERT_FALSE(timedOut.ok());
  EXPECT_NE(timedOut.error().Message().find("timed out"), std::string::npos) << timedOut.error().Message();
}

std::string gzipped(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Once the status and headers have arrived, a body that cannot be read whole leaves the status
// standing and the body absent; before that, there is no answer at all.
TEST_F(HTTPClientTest, AStatusStandsWhenItsBodyCannotBeReadWhole) {
  const std::string bomb = gzipped(std::string(size_t{4} << 20, '\0'));  // 4 MiB in a few KiB
  RunningHTTPServer<> srv;
  for (int status : {200, 400}) {
    // Announces 100 bytes, sends 2, then closes the connection.
    srv.server.Get("/cut" + std::to_string(status),
                   [status](const httplib::Request&, httplib::Response& res) {
                     res.status = status;
                     res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
                       sink.write("ok", 2);
                       return false;
                     });
                   });
  }
  srv.server.Get("/long", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1000, 'x'), "text/plain");
  });
  srv.server.Get("/bomb", [&bomb](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(bomb, "application/octet-stream");
  });
  srv.server.Get("/away", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:9/nowhere");
  });
  srv.start();

  struct Case {
    std::string path;
    size_t maxBodySize;
    int wantStatus;  // 0: no answer (an error)
    std::string wantBody;
    std::string wantBodyError;  // a part of it; "" for none
  } cases[] = {
      {"/cut200", kDefaultMaxResponseBodySize, 200, "", "transfer closed"},
      {"/cut400", kDefaultMaxResponseBodySize, 400, "", "transfer closed"},
      {"/long", 1000, 200, std::string(1000, 'x'), ""},
      {"/long", 999, 200, "", "response body exceeds the limit of 999 bytes"},
      {"/bomb", size_t{1} << 20, 200, "", "response body exceeds the limit of 1048576 bytes"},
      {"/bomb", size_t{4} << 20, 200, std::string(size_t{4} << 20, '\0'), ""},
      {"/away", kDefaultMaxResponseBodySize, 0, "", ""},
  };
  auto client = NewHTTPClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.maxBodySize));
    HTTPRequest req{"GET", url(srv.port, c.path), {}, "", {}, {}};
    req.MaxBodySize = c.maxBodySize;
    auto res = client->Do(req);
    if (c.wantStatus == 0) {
      EXPECT_FALSE(res.ok());
      continue;
    }
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->StatusCode, c.wantStatus);
    EXPECT_TRUE(res->Body == c.wantBody) << res->Body.size() << " bytes";
    if (c.wantBodyError.empty()) {
      EXPECT_FALSE(res->BodyError) << res->BodyError.Message();
    } else {
      EXPECT_NE(res->BodyError.Message().find(c.wantBodyError), std::string::npos)
          << res->BodyError.Message();
      EXPECT_EQ(res->BodyError.Message().rfind("Get \"" + req.URL + "\": ", 0), 0u)
          << res->BodyError.Message();
    }
  }
}

TEST_F(HTTPClientTest, DefaultsAreTheDocumentedOnes) {
  auto client = NewHTTPClient();
  const auto& s = client->Settings();
  EXPECT_TRUE(s.KeepAlive);
  EXPECT_EQ(s.ConnectTimeout, std::chrono::seconds(30));
  EXPECT_EQ(s.TLSHandshakeTimeout, std::chrono::seconds(10));
  EXPECT_EQ(s.IdleConnTimeout, std::chrono::seconds(90));
  EXPECT_EQ(client->Timeout(), std::chrono::seconds(180));
  EXPECT_EQ(s.MaxIdleConns, 100);
  EXPECT_EQ(s.MaxConnsPerHost, 100);
  EXPECT_EQ(s.MaxIdleConnsPerHost, 100);
  EXPECT_FALSE(NewHTTPClientWithoutKeepAlive()->Settings().KeepAlive);
}

TEST_F(HTTPClientTest, ConfiguredProxyCarriesEveryRequest) {
  RunningHTTPServer<> proxy;
  std::string seenTarget;
  proxy.server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    seenTarget = req.target;
    res.set_content("via proxy", "text/plain");
  });
  proxy.start();
  config::Set("HTTPProxyURL", "http://127.0.0.1:" + std::to_string(proxy.port));
  auto client = NewHTTPClient();
  auto res = client->Do({"GET", "http://intake.example.invalid/v1/batch", {}, "", {}, {}});
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->Body, "via proxy");
  EXPECT_EQ(seenTarget, "http://intake.example.invalid/v1/batch");

  log::CaptureForTest capture;
  config::Set("HTTPProxyURL", "http://[::1");
  EXPECT_TRUE(NewHTTPClient()->Settings().ProxyURL.empty());
  EXPECT_EQ(capture.WithMessage("invalid proxy URL provided, not using proxy").size(), 1u);
}

TEST_F(HTTPClientTest, EnvironmentProxyRules) {
  ::setenv("HTTPS_PROXY", "proxy.corp:3128", 1);
  ::setenv("http_proxy", "http://plain.corp:8080", 1);
  ::setenv("NO_PROXY", "internal.corp, .skip.corp,10.0.0.0/8,api.corp:8443", 1);
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://intake.example.com/batch", "http://proxy.corp:3128"},
      {"http://intake.example.com/batch", "http://plain.corp:8080"},
      {"https://internal.corp/x", ""},
      {"https://a.internal.corp/x", ""},
      {"https://notinternal.corp/x", "http://proxy.corp:3128"},
      {"https://x.skip.corp/", ""},
      {"https://10.1.2.3/", ""},
      {"https://11.1.2.3/", "http://proxy.corp:3128"},
      {"https://api.corp:8443/", ""},
      {"https://api.corp/", "http://proxy.corp:3128"},
      {"https://127.0.0.1:8443/", ""},
      {"http://localhost/", ""},
      {"ftp://files.example.com/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyFromEnvironment(c.url), c.want) << c.url;
  ::setenv("NO_PROXY", "*", 1);
  EXPECT_EQ(proxyFromEnvironment("https://intake.example.com/"), "");
  for (const char* v : {"HTTPS_PROXY", "http_proxy", "NO_PROXY"}) ::unsetenv(v);
}

TEST_F(HTTPClientTest, CABundleAddsTrustAndBadBundlesKeepTheDefault) {
  const auto pki = ostrel::testing::MakeTestPKI(dir_.string());
  RunningHTTPServer<httplib::SSLServer> srv(pki.serverCertPath.c_str(), pki.serverKeyPath.c_str());
  srv.server.Get(
      "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
  srv.start();
  const std::string target = url(srv.port, "/", "https");

  auto untrusted = NewHTTPClient()->Do({"GET", target, {}, "", {}, {}});
  ASSERT_FALSE(untrusted.ok());

  // A bundle with a non-certificate block first: the certificate after it still counts.
  const std::string bundle = (dir_ / "bundle.pem").string();
  {
    std::ifstream ca(pki.caCertPath);
    std::ofstream out(bundle);
    out << "-----BEGIN PRIVATE NOTE-----\nAAAA\n-----END PRIVATE NOTE-----\n" << ca.rdbuf();
  }
  config::Set("CABundlePath", bundle);
  auto trusted = NewHTTPClient()->Do({"GET", target, {}, "", {}, {}});
  ASSERT_TRUE(trusted.ok()) << trusted.error().Message();
  EXPECT_EQ(trusted->Body, "tls");

  log::CaptureForTest capture;
  config::Set("CABundlePath", (dir_ / "missing.pem").string());
  EXPECT_TRUE(NewHTTPClient()->Settings().ExtraRootsPEM.empty());
  EXPECT_EQ(capture.WithMessage("unable to read CA bundle file").size(), 1u);
  const std::string garbage = (dir_ / "garbage.pem").string();
  std::ofstream(garbage) << "not a certificate\n";
  config::Set("CABundlePath", garbage);
  auto client = NewHTTPClient();
  EXPECT_TRUE(client->Settings().ExtraRootsPEM.empty());
  EXPECT_EQ(capture.WithMessage("unable to parse CA bundle file").size(), 1u);
  EXPECT_FALSE(client->Do({"GET", target, {}, "", {}, {}}).ok());
}

}  // namespace
}  // namespace ostrel::agent::utils
