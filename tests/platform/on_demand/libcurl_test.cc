// The libcurl functions defined by ostrel_curl, called exactly as the project calls them, against
// the real library opened on first use and an in-process HTTP server on 127.0.0.1.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/on_demand/load_death_test.h"
#include "support/running_http_server.h"

namespace ostrel::platform {
namespace {

using testing::LibraryLoadDeathTest;

bool libcurlMapped() { return testing::LibraryMapped("libcurl.so.4"); }

TEST_F(LibraryLoadDeathTest, OpensLibcurlAtTheFirstCallOnly) {
  EXPECT_EXIT(
      {
        if (libcurlMapped()) ::_exit(1);
        if (curl_version_info(CURLVERSION_NOW) == nullptr) ::_exit(2);
        ::_exit(libcurlMapped() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LibraryLoadDeathTest, AnIncompleteLibcurlEndsTheProcessAtTheFirstCall) {
  // The child finds the fake first; every function is resolved at once, so the first one listed is
  // reported whichever is called.
  testing::ScopedLibraryPath fake(OSTREL_FAKE_LIBCURL_DIR);
  EXPECT_EXIT(curl_url(), ::testing::ExitedWithCode(127),
              "^ostrel: cannot load libcurl\\.so\\.4: .*undefined symbol: curl_global_init\n$");
}

// An HTTP server on 127.0.0.1 for the life of a test.
class LoopbackServer {
 public:
  LoopbackServer() {
    // Echoes what arrived, so that each forwarded option shows in the answer.
    http_.server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(
          req.get_header_value("User-Agent") + "|" + req.get_header_value("X-Probe") + "|" + req.body,
          "text/plain");
    });
    http_.server.Get("/thousand", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1000, 'x'), "application/octet-stream");
    });
    http_.start();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_.port) + path;
  }

 private:
  ostrel::testing::RunningHTTPServer<> http_;
};

size_t appendBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

class LibcurlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
  static void TearDownTestSuite() { curl_global_cleanup(); }

  void SetUp() override {
    curl_ = curl_easy_init();
    ASSERT_NE(curl_, nullptr);
  }
  void TearDown() override { curl_easy_cleanup(curl_); }

  // What every transfer here needs: the URL, no proxy from the environment, the body collected.
  void prepare(const std::string& url) {
    ASSERT_EQ(curl_easy_setopt(curl_, CURLOPT_URL, url.c_str()), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*"), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, appendBody), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_), CURLE_OK);
  }

  LoopbackServer server_;
  CURL* curl_ = nullptr;
  std::string body_;
};

TEST_F(LibcurlTest, ForwardsPointerFunctionAndSizeOptionsAndAnswersGetinfo) {
  prepare(server_.Url("/echo"));
  curl_slist* headers = curl_slist_append(nullptr, "X-Probe: probe-value");
  ASSERT_NE(headers, nullptr);
  static const char kFields[] = "abcdef";
  EXPECT_EQ(curl_easy_setopt(curl_, CURLOPT_USERAGENT, "ostrel-test/1"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, kFields), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{3}), CURLE_OK);

  ASSERT_EQ(curl_easy_perform(curl_), CURLE_OK);
  curl_slist_free_all(headers);
  EXPECT_EQ(body_, "ostrel-test/1|probe-value|abc");

  long status = 0;
  curl_off_t uploaded = 0;
  char* contentType = nullptr;
  EXPECT_EQ(curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
  EXPECT_EQ(curl_easy_getinfo(curl_, CURLINFO_SIZE_UPLOAD_T, &uploaded), CURLE_OK);
  EXPECT_EQ(curl_easy_getinfo(curl_, CURLINFO_CONTENT_TYPE, &contentType), CURLE_OK);
  EXPECT_EQ(status, 201);
  EXPECT_EQ(uploaded, 3);
  ASSERT_NE(contentType, nullptr);
  EXPECT_STREQ(contentType, "text/plain");
}

TEST_F(LibcurlTest, ForwardsLongAndOffTValuesExactly) {
  // The body is 1000 bytes: a limit one below it must stop the transfer, the exact size must not.
  struct Case {
    CURLoption option;
    long limit;
    CURLcode want;
  };
  const Case cases[] = {
      {CURLOPT_MAXFILESIZE, 999, CURLE_FILESIZE_EXCEEDED},
      {CURLOPT_MAXFILESIZE, 1000, CURLE_OK},
      {CURLOPT_MAXFILESIZE_LARGE, 999, CURLE_FILESIZE_EXCEEDED},
      {CURLOPT_MAXFILESIZE_LARGE, 1000, CURLE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.option) + " = " + std::to_string(c.limit));
    curl_easy_reset(curl_);
    body_.clear();
    prepare(server_.Url("/thousand"));
    if (c.option == CURLOPT_MAXFILESIZE_LARGE) {
      ASSERT_EQ(curl_easy_setopt(curl_, c.option, curl_off_t{c.limit}), CURLE_OK);
    } else {
      ASSERT_EQ(curl_easy_setopt(curl_, c.option, c.limit), CURLE_OK);
    }
    const CURLcode got = curl_easy_perform(curl_);
    EXPECT_EQ(got, c.want) << curl_easy_strerror(got);
    EXPECT_EQ(body_.size(), c.want == CURLE_OK ? 1000u : 0u);
  }
}

struct LockLog {
  int locks = 0;
  int unlocks = 0;
};

void lockShare(CURL*, curl_lock_data, curl_lock_access, void* log) { ++static_cast<LockLog*>(log)->locks; }
void unlockShare(CURL*, curl_lock_data, void* log) { ++static_cast<LockLog*>(log)->unlocks; }

TEST_F(LibcurlTest, ForwardsShareOptionsWithTheirLockFunctions) {
  CURLSH* share = curl_share_init();
  ASSERT_NE(share, nullptr);
  LockLog log;
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare), CURLSHE_OK);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare), CURLSHE_OK);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_USERDATA, &log), CURLSHE_OK);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS), CURLSHE_OK);

  prepare(server_.Url("/thousand"));
  ASSERT_EQ(curl_easy_setopt(curl_, CURLOPT_SHARE, share), CURLE_OK);
  ASSERT_EQ(curl_easy_perform(curl_), CURLE_OK);
  EXPECT_GT(log.locks, 0);
  EXPECT_EQ(log.locks, log.unlocks);

  EXPECT_EQ(curl_easy_setopt(curl_, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr)), CURLE_OK);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_UNSHARE, CURL_LOCK_DATA_DNS), CURLSHE_OK);
  EXPECT_EQ(curl_share_cleanup(share), CURLSHE_OK);
}

int countTimer(CURLM*, long, void* calls) {
  ++*static_cast<int*>(calls);
  return 0;
}

TEST_F(LibcurlTest, RunsATransferThroughTheMultiInterface) {
  CURLM* multi = curl_multi_init();
  ASSERT_NE(multi, nullptr);
  int timerCalls = 0;
  EXPECT_EQ(curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2L), CURLM_OK);
  EXPECT_EQ(curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, countTimer), CURLM_OK);
  EXPECT_EQ(curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &timerCalls), CURLM_OK);
  EXPECT_EQ(curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 1L), CURLM_OK);

  prepare(server_.Url("/thousand"));
  ASSERT_EQ(curl_multi_add_handle(multi, curl_), CURLM_OK);
  EXPECT_GT(timerCalls, 0);
  int running = 1;
  while (running > 0) {
    ASSERT_EQ(curl_multi_perform(multi, &running), CURLM_OK);
    if (running > 0) {
      ASSERT_EQ(curl_multi_poll(multi, nullptr, 0, 1000, nullptr), CURLM_OK);
    }
  }
  int queued = 0;
  CURLMsg* msg = curl_multi_info_read(multi, &queued);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->msg, CURLMSG_DONE);
  EXPECT_EQ(msg->easy_handle, curl_);
  EXPECT_EQ(msg->data.result, CURLE_OK);
  EXPECT_EQ(body_.size(), 1000u);

  // A wakeup makes the next poll return at once instead of after its minute.
  EXPECT_EQ(curl_multi_wakeup(multi), CURLM_OK);
  EXPECT_EQ(curl_multi_poll(multi, nullptr, 0, 60000, nullptr), CURLM_OK);
  EXPECT_EQ(curl_multi_remove_handle(multi, curl_), CURLM_OK);
  EXPECT_EQ(curl_multi_cleanup(multi), CURLM_OK);
}

TEST(LibcurlUrlTest, ParsesAndRebuildsAUrl) {
  CURLU* url = curl_url();
  ASSERT_NE(url, nullptr);
  const char kText[] = "https://user@example.org:8443/a/b?x=1#frag";
  ASSERT_EQ(curl_url_set(url, CURLUPART_URL, kText, 0), CURLUE_OK);
  const struct {
    CURLUPart part;
    const char* want;
  } parts[] = {{CURLUPART_SCHEME, "https"},  {CURLUPART_USER, "user"}, {CURLUPART_HOST, "example.org"},
               {CURLUPART_PORT, "8443"},     {CURLUPART_PATH, "/a/b"}, {CURLUPART_QUERY, "x=1"},
               {CURLUPART_FRAGMENT, "frag"}, {CURLUPART_URL, kText}};
  for (const auto& p : parts) {
    char* got = nullptr;
    EXPECT_EQ(curl_url_get(url, p.part, &got, 0), CURLUE_OK) << p.want;
    ASSERT_NE(got, nullptr) << p.want;
    EXPECT_STREQ(got, p.want);
    curl_free(got);
  }
  EXPECT_EQ(curl_url_set(url, CURLUPART_URL, "http://[::1", 0), CURLUE_BAD_IPV6);
  curl_url_cleanup(url);
}

TEST(LibcurlVersionTest, DescribesTheLibraryTheProjectWasBuiltAgainst) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  ASSERT_NE(info->version, nullptr);
  EXPECT_EQ(info->version_num >> 16, static_cast<unsigned>(LIBCURL_VERSION_MAJOR));
  EXPECT_NE(info->features & CURL_VERSION_SSL, 0);
}

}  // namespace
}  // namespace ostrel::platform
