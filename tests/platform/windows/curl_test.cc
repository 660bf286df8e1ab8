#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>

#include "platform/on_demand/tls_context.h"

namespace ostrel::platform {
namespace {

// The shipper and the command channel need HTTPS with compressed bodies: a libcurl cross-built
// without OpenSSL or zlib would still link, and fail only at the first request.
TEST(WindowsCurlTest, LibcurlSpeaksTLSThroughOpenSSLAndInflates) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_EQ(std::string(info->ssl_version).rfind("OpenSSL/3", 0), 0u) << info->ssl_version;
  EXPECT_NE(info->features & CURL_VERSION_SSL, 0);
  EXPECT_NE(info->features & CURL_VERSION_LIBZ, 0);
  bool https = false;
  for (const char* const* p = info->protocols; *p; ++p) https = https || std::string(*p) == "https";
  EXPECT_TRUE(https);
  curl_global_cleanup();
}

TEST(WindowsCurlTest, TheTLSContextsStoreIsFound) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(CertStoreOfTLSContext(ctx), SSL_CTX_get_cert_store(ctx));
  EXPECT_EQ(CertStoreOfTLSContext(nullptr), nullptr);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace ostrel::platform
