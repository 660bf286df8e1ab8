#include "agent/arql/plugins/docker_client.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "core/json_string.h"
#include "core/value.h"
#include "json/decoder.h"

namespace ostrel::agent::arql::plugins {
namespace {

// The newest API version this client speaks; an older engine lowers it during negotiation.
constexpr std::string_view kMaxAPIVersion = "1.43";
constexpr std::string_view kDefaultHost = "unix:///var/run/docker.sock";

std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

// -1, 0 or 1 comparing dotted version numbers.
int compareVersions(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    auto take = [](std::string_view& s) {
      size_t dot = s.find('.');
      std::string_view part = s.substr(0, dot);
      s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
      int64_t n = 0;
      for (char c : part) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
      }
      return n;
    };
    int64_t x = take(a), y = take(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::string urlEscape(const std::string& s) {
  std::string out;
  static const char* kHex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void appendStrings(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    core::AppendJSONString(out, items[i], false);
  }
  out.push_back(']');
}

struct Response {
  long status = 0;
  std::string body;
  std::string apiVersion;  // the engine's "Api-Version" header
};

class CurlDockerClient : public DockerClient {
 public:
  CurlDockerClient(std::string socketPath, std::string baseURL, std::string fixedVersion,
                   std::string certPath)
      : socketPath_(std::move(socketPath)),
        baseURL_(std::move(baseURL)),
        version_(std::move(fixedVersion)),
        certPath_(std::move(certPath)) {}

  core::Error ImagePull(const core::Context& ctx, const std::string& image) override {
    std::string name = image, tag;
    // A reference without a tag or digest pulls "latest", as the container tools do.
    const size_t slash = image.rfind('/');
    const size_t colon = image.rfind(':');
    if (image.find('@') == std::string::npos) {
      if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
        name = image.substr(0, colon);
        tag = image.substr(colon + 1);
      } else {
        tag = "latest";
      }
    }
    std::string query = "fromImage=" + urlEscape(name);
    if (!tag.empty()) query += "&tag=" + urlEscape(tag);
    auto r = call(ctx, "POST", "/images/create?" + query, "");
    return r ? core::Error() : r.error();
  }

  core::Result<std::string> ContainerCreate(const core::Context& ctx, const ContainerSpec& container) override {
    std::string body = "{\"Image\":";
    core::AppendJSONString(body, container.Image, false);
    body += ",\"Env\":";
    appendStrings(body, container.Env);
    body += ",\"Cmd\":";
    appendStrings(body, container.Cmd);
    body += ",\"Tty\":false";
    if (!container.Binds.empty()) {
      body += ",\"HostConfig\":{\"Binds\":";
      appendStrings(body, container.Binds);
      body += "}";
    }
    body += "}";
    auto r = call(ctx, "POST", "/containers/create", body);
    if (!r) return r.error();
    core::Value v;
    if (core::Error err = json::Decode(*r, v))
      return core::Error::Wrap("invalid create response: " + err.Message(), err);
    const core::Value* id = v.Find("Id");
    if (!id || !id->IsString() || id->AsString().empty())
      return core::Error::New("invalid create response: no Id");
    return id->AsString();
  }

  core::Error ContainerStart(const core::Context& ctx, const std::string& id) override {
    auto r = call(ctx, "POST", "/containers/" + urlEscape(id) + "/start", "");
    return r ? core::Error() : r.error();
  }

  core::Error ContainerWait(const core::Context& ctx, const std::string& id) override {
    auto r = call(ctx, "POST", "/containers/" + urlEscape(id) + "/wait?condition=not-running", "");
    if (!r) return r.error();
    core::Value v;
    if (json::Decode(*r, v)) return core::Error();
    // The engine reports a wait that failed inside a successful response.
    if (const core::Value* e = v.Find("Error"); e && e->IsMap()) {
      if (const core::Value* m = e->Find("Message"); m && m->IsString() && !m->AsString().empty()) {
        return core::Error::New(m->AsString());
      }
    }
    return core::Error();
  }

  core::Result<std::string> ContainerLogs(const core::Context& ctx, const std::string& id) override {
    return call(ctx, "GET", "/containers/" + urlEscape(id) + "/logs?stdout=1&stderr=1", "");
  }

  core::Error ContainerRemove(const core::Context& ctx, const std::string& id) override {
    auto r = call(ctx, "DELETE", "/containers/" + urlEscape(id) + "?force=1&v=0", "");
    return r ? core::Error() : r.error();
  }

 private:
  core::Result<std::string> call(const core::Context& ctx, const std::string& method, const std::string& path,
                                 const std::string& body) {
    if (version_.empty()) negotiate(ctx);
    auto r = perform(ctx, method, "/v" + version_ + path, body, !body.empty());
    if (!r) return r.error();
    if (r->status >= 400) {
      core::Value v;
      std::string message = r->body;
      if (!json::Decode(r->body, v)) {
        if (const core::Value* m = v.Find("message"); m && m->IsString()) message = m->AsString();
      }
      while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
      return core::Error::New("Error response from daemon: " + message);
    }
    return std::move(r->body);
  }

  // Lowers the API version to the engine's when it is older; an engine that does not answer keeps
  // the client's own version (the real request then reports the failure).
  void negotiate(const core::Context& ctx) {
    version_ = std::string(kMaxAPIVersion);
    auto r = perform(ctx, "GET", "/_ping", "", false);
    if (r && !r->apiVersion.empty() && compareVersions(r->apiVersion, kMaxAPIVersion) < 0) {
      version_ = r->apiVersion;
    }
  }

  static size_t onBody(char* data, size_t size, size_t n, void* user) {
    static_cast<Response*>(user)->body.append(data, size * n);
    return size * n;
  }
  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    std::string_view line(data, size * n);
    constexpr std::string_view kName = "api-version:";
    if (line.size() > kName.size()) {
      std::string lower(line.substr(0, kName.size()));
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == kName) {
        std::string_view v = line.substr(kName.size());
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
        static_cast<Response*>(user)->apiVersion = std::string(v);
      }
    }
    return size * n;
  }
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const core::Context*>(user)->Ended() ? 1 : 0;
  }

  core::Result<Response> perform(const core::Context& ctx, const std::string& method, const std::string& path,
                                 const std::string& body, bool json) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return core::Error::New("cannot create an HTTP handle");
    Response resp;
    const std::string url = baseURL_ + path;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (!socketPath_.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, socketPath_.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
    if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
    if (json) headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (!certPath_.empty()) {
      const std::string ca = certPath_ + "/ca.pem", cert = certPath_ + "/cert.pem",
                        key = certPath_ + "/key.pem";
      curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
      curl_easy_setopt(h, CURLOPT_SSLCERT, cert.c_str());
      curl_easy_setopt(h, CURLOPT_SSLKEY, key.c_str());
    }
    const CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return ctx.Err() ? ctx.Err() : core::Error::New("request aborted");
    if (rc != CURLE_OK) {
      return core::Error::New("Cannot connect to the Docker daemon at " + host_() + ": " +
                              curl_easy_strerror(rc));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    return resp;
  }

  std::string host_() const { return socketPath_.empty() ? baseURL_ : "unix://" + socketPath_; }

  std::string socketPath_;
  std::string baseURL_;
  std::string version_;
  std::string certPath_;
};

}  // namespace

core::Result<std::unique_ptr<DockerClient>> NewDockerClientFromEnv() {
  const std::string host = envOr("DOCKER_HOST", kDefaultHost);
  const std::string version = envOr("DOCKER_API_VERSION", "");
  const std::string certPath = envOr("DOCKER_CERT_PATH", "");
  // The engine's certificate is always verified, also when DOCKER_TLS_VERIFY is unset.
  const bool tls = !envOr("DOCKER_TLS_VERIFY", "").empty() || !certPath.empty();
  if (host.rfind("unix://", 0) == 0) {
    const std::string path = host.substr(7);
    if (path.empty()) return core::Error::New("unable to parse docker host " + core::Quote(host));
    return std::unique_ptr<DockerClient>(
        std::make_unique<CurlDockerClient>(path, "http://localhost", version, ""));
  }
  if (host.rfind("tcp://", 0) == 0) {
    return std::unique_ptr<DockerClient>(std::make_unique<CurlDockerClient>(
        "", (tls ? "https://" : "http://") + host.substr(6), version, certPath));
  }
  return core::Error::New("unable to parse docker host " + core::Quote(host));
}

core::Error DemuxLogs(std::string_view raw, std::string& out, std::string& err) {
  while (!raw.empty()) {
    if (raw.size() < 8) return core::Error::New("unexpected EOF");
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(raw[i])); };
    const uint32_t len = b(4) << 24 | b(5) << 16 | b(6) << 8 | b(7);
    const unsigned stream = static_cast<unsigned char>(raw[0]);
    raw.remove_prefix(8);
    if (raw.size() < len) return core::Error::New("unexpected EOF");
    if (stream == 1) {
      out.append(raw.substr(0, len));
    } else if (stream == 2) {
      err.append(raw.substr(0, len));
    } else if (stream != 0) {
      return core::Error::New("Unrecognized input header: " + std::to_string(stream));
    }
    raw.remove_prefix(len);
  }
  return core::Error();
}

}  // namespace ostrel::agent::arql::plugins
