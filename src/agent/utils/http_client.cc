#include "agent/utils/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>

#include "agent/config/config.h"
#include "core/log.h"
#include "platform/inet.h"
#include "platform/on_demand/tls_context.h"

namespace ostrel::agent::utils {
namespace {

using Clock = std::chrono::steady_clock;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct URLParts {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;  // explicit or scheme default
};

// Parses with libcurl's URL parser; false when it does not parse or has no host.
bool parseURL(std::string_view text, URLParts& out, bool guessScheme) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  const std::string s(text);
  unsigned flags = CURLU_NON_SUPPORT_SCHEME | (guessScheme ? CURLU_GUESS_SCHEME : 0u);
  bool ok = curl_url_set(u, CURLUPART_URL, s.c_str(), flags) == CURLUE_OK;
  auto get = [&](CURLUPart part, std::string& dst, unsigned f) {
    char* p = nullptr;
    if (curl_url_get(u, part, &p, f) == CURLUE_OK && p != nullptr) {
      dst = p;
      curl_free(p);
      return true;
    }
    return false;
  };
  if (ok) ok = get(CURLUPART_SCHEME, out.scheme, 0) && get(CURLUPART_HOST, out.host, 0) && !out.host.empty();
  if (ok && !get(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT)) out.port.clear();
  curl_url_cleanup(u);
  if (ok && out.host.size() > 2 && out.host.front() == '[')
    out.host = out.host.substr(1, out.host.size() - 2);
  out.scheme = lower(out.scheme);
  out.host = lower(out.host);
  return ok;
}

const char* envEither(const char* upper, const char* lowerName) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lowerName);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// True when `host:port` matches one NO_PROXY entry: "*", an IP, a CIDR, a domain (itself and its
// sub-domains, with or without a leading "."), each optionally with ":port".
bool noProxyMatches(const std::string& host, const std::string& port, std::string entry) {
  entry = lower(trim(entry));
  if (entry.empty()) return false;
  if (entry == "*") return true;
  if (entry.find('/') != std::string::npos) {  // CIDR
    const std::string net = entry.substr(0, entry.find('/'));
    const int bits = std::atoi(entry.c_str() + entry.find('/') + 1);
    unsigned char h[16], n[16];
    int len = 0;
    if (inet_pton(AF_INET, host.c_str(), h) == 1 && inet_pton(AF_INET, net.c_str(), n) == 1) {
      len = 4;
    } else if (inet_pton(AF_INET6, host.c_str(), h) == 1 && inet_pton(AF_INET6, net.c_str(), n) == 1) {
      len = 16;
    } else {
      return false;
    }
    if (bits < 0 || bits > len * 8) return false;
    for (int i = 0; i < bits; ++i) {
      const int mask = 0x80 >> (i % 8);
      if ((h[i / 8] & mask) != (n[i / 8] & mask)) return false;
    }
    return true;
  }
  std::string entryHost = entry, entryPort;
  if (entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string::npos) return false;
    entryHost = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    entryHost = entry.substr(0, entry.find(':'));
    entryPort = entry.substr(entry.find(':') + 1);
  }
  if (!entryPort.empty() && entryPort != port) return false;
  if (entryHost.front() == '.') entryHost.erase(0, 1);
  if (host == entryHost) return true;
  return host.size() > entryHost.size() &&
         host.compare(host.size() - entryHost.size(), entryHost.size(), entryHost) == 0 &&
         host[host.size() - entryHost.size() - 1] == '.';
}

std::string methodOp(std::string_view method) {
  std::string op = lower(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlEasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

// A transfer handle with its own connection cache (at most one idle connection), so that a pooled
// handle is one idle connection.
struct Handle {
  std::unique_ptr<CURLM, CurlMultiDeleter> multi;
  std::unique_ptr<CURL, CurlEasyDeleter> easy;
  std::string hostKey;
  Clock::time_point idleSince;
};

// A cookie jar shared by every transfer of a client.
class CookieJar {
 public:
  CookieJar() : share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CookieJar::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CookieJar::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  ~CookieJar() { curl_share_cleanup(share_); }
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;
  CURLSH* share() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CookieJar*>(self)->mu_[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CookieJar*>(self)->mu_[data % kLocks].unlock();
  }
  static constexpr int kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_;
  std::mutex mu_[kLocks];
};

// Lets a context's cancellation wake a transfer without outliving it.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

struct Transfer {
  const HTTPRequest* request;
  HTTPResponse* response;
  bool https = false;
  bool tlsTimedOut = false;
  bool canceled = false;
  bool bodyStopped = false;
  bool bodyTooLarge = false;
  // The status line of the response being received, and whether its headers ended.
  int status = 0;
  bool headersDone = false;
  bool hasLocation = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    t->response->Headers.clear();  // a new response (redirect or interim) starts
    t->headersDone = false;
    t->hasLocation = false;
    t->status = 0;
    // "HTTP/1.1 200 OK", "HTTP/2 200"
    if (const size_t sp = line.find(' '); sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      const char* first = line.data() + sp + 1;
      if (std::from_chars(first, first + 3, code).ptr == first + 3) t->status = code;
    }
  } else if (line.empty()) {
    t->headersDone = t->status >= 200;  // an interim (1xx) response is followed by another
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->response->Headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    if (equalFold(trim(line.substr(0, colon)), "Location")) t->hasLocation = true;
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->request->OnBody) {
    if (!t->request->OnBody(std::string_view(data, len))) {
      t->bodyStopped = true;
      return 0;
    }
    return len;
  }
  if (len > t->request->MaxBodySize - std::min(t->request->MaxBodySize, t->response->Body.size())) {
    t->bodyTooLarge = true;
    return 0;
  }
  t->response->Body.append(data, len);
  return len;
}

}  // namespace

std::string HTTPResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

std::string proxyFromEnvironment(std::string_view url) {
  URLParts u;
  if (!parseURL(url, u, false)) return "";
  const char* proxy = u.scheme == "https"  ? envEither("HTTPS_PROXY", "https_proxy")
                      : u.scheme == "http" ? envEither("HTTP_PROXY", "http_proxy")
                                           : nullptr;
  if (proxy == nullptr || isLoopback(u.host)) return "";
  if (const char* noProxy = envEither("NO_PROXY", "no_proxy")) {
    std::stringstream entries{std::string(noProxy)};
    for (std::string entry; std::getline(entries, entry, ',');) {
      if (noProxyMatches(u.host, u.port, entry)) return "";
    }
  }
  std::string p = trim(proxy);
  if (p.find("://") == std::string::npos) p = "http://" + p;
  return p;
}

HTTPClientSettings httpClientSettings(bool keepAlive) {
  HTTPClientSettings s;
  s.KeepAlive = keepAlive;
  if (const std::string path = config::GetString("CABundlePath"); !path.empty()) {
    std::string pem;
    core::Error readErr;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
      char buf[8192];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) pem.append(buf, n);
      if (std::ferror(f)) readErr = core::Error::New(fmt::format("read {}: {}", path, std::strerror(errno)));
      std::fclose(f);
    } else {
      readErr = core::Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
    }
    if (readErr) {
      log::Error().Err(readErr).Msg("unable to read CA bundle file");
    } else {
      // Keep only the blocks that are certificates that parse.
      std::string accepted;
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
        if (std::string_view(name) == "CERTIFICATE") {
          const unsigned char* p = data;
          if (std::unique_ptr<X509, X509Deleter> cert(d2i_X509(nullptr, &p, len)); cert) {
            BIO* out = BIO_new(BIO_s_mem());
            PEM_write_bio_X509(out, cert.get());
            char* buf = nullptr;
            const long n = BIO_get_mem_data(out, &buf);
            accepted.append(buf, static_cast<size_t>(n));
            BIO_free(out);
          }
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
      }
      BIO_free(bio);
      ERR_clear_error();
      if (accepted.empty()) {
        log::Error().Msg("unable to parse CA bundle file");
      } else {
        s.ExtraRootsPEM = std::move(accepted);
      }
    }
  }
  if (const std::string proxy = config::GetString("HTTPProxyURL"); !proxy.empty()) {
    URLParts u;
    if (!parseURL(proxy, u, false)) {
      // The URL itself is not logged: it may carry proxy credentials.
      log::Error()
          .Err(core::Error::New("parse proxy URL: invalid URL or missing host"))
          .Msg("invalid proxy URL provided, not using proxy");
    } else {
      s.ProxyURL = proxy;
    }
  }
  return s;
}

struct HTTPClient::Impl {
  explicit Impl(HTTPClientSettings s) : settings(std::move(s)), timeoutMs(settings.Timeout.count()) {
    curlGlobalInit();
    if (!settings.ExtraRootsPEM.empty()) {
      BIO* bio =
          BIO_new_mem_buf(settings.ExtraRootsPEM.data(), static_cast<int>(settings.ExtraRootsPEM.size()));
      while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) extraRoots.emplace_back(x);
      BIO_free(bio);
      ERR_clear_error();
    }
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    http2 = info != nullptr && (info->features & CURL_VERSION_HTTP2) != 0;
  }

  static CURLcode addRoots(CURL*, void* sslctx, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto* store = static_cast<X509_STORE*>(platform::CertStoreOfTLSContext(sslctx));
    // The configured bundle must not be dropped in silence: without it the peer may be unverifiable.
    if (store == nullptr) return CURLE_SSL_CERTPROBLEM;
    for (const auto& x : self->extraRoots) X509_STORE_add_cert(store, x.get());  // duplicates are harmless
    ERR_clear_error();
    return CURLE_OK;
  }

  std::unique_ptr<Handle> acquire(const std::string& hostKey) {
    if (settings.KeepAlive) {
      std::lock_guard lock(poolMu);
      const auto now = Clock::now();
      // Idle connections past their time are closed now rather than on their next use.
      pool.erase(std::remove_if(pool.begin(), pool.end(),
                                [&](const std::unique_ptr<Handle>& h) {
                                  return now - h->idleSince > settings.IdleConnTimeout;
                                }),
                 pool.end());
      auto it = std::find_if(pool.begin(), pool.end(), [&](const auto& h) { return h->hostKey == hostKey; });
      if (it == pool.end() && !pool.empty()) it = pool.begin();
      if (it != pool.end()) {
        auto h = std::move(*it);
        pool.erase(it);
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->multi.reset(curl_multi_init());
    h->easy.reset(curl_easy_init());
    if (!h->multi || !h->easy) return nullptr;
    curl_multi_setopt(h->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
    return h;
  }

  void release(std::unique_ptr<Handle> h, const std::string& hostKey) {
    if (!settings.KeepAlive) return;
    h->hostKey = hostKey;
    h->idleSince = Clock::now();
    std::lock_guard lock(poolMu);
    const auto sameHost =
        std::count_if(pool.begin(), pool.end(), [&](const auto& p) { return p->hostKey == hostKey; });
    if (static_cast<int>(pool.size()) >= settings.MaxIdleConns || sameHost >= settings.MaxIdleConnsPerHost) {
      return;  // closes the connection
    }
    pool.push_back(std::move(h));
  }

  // Waits for one of the host's connection slots; false when the context ended first.
  bool takeSlot(const std::string& hostKey, const core::Context& ctx) {
    std::unique_lock lock(slotMu);
    if (inFlight[hostKey] < settings.MaxConnsPerHost) {
      ++inFlight[hostKey];
      return true;
    }
    lock.unlock();
    const uint64_t token = ctx.OnDone([this] {
      { std::lock_guard l(slotMu); }
      slotFree.notify_all();
    });
    lock.lock();
    const auto deadline = ctx.Deadline().value_or(core::TimePoint::max());
    while (inFlight[hostKey] >= settings.MaxConnsPerHost && !ctx.Ended()) slotFree.wait_until(lock, deadline);
    const bool ok = inFlight[hostKey] < settings.MaxConnsPerHost && !ctx.Ended();
    if (ok) ++inFlight[hostKey];
    lock.unlock();
    ctx.RemoveOnDone(token);
    return ok;
  }
  void giveSlot(const std::string& hostKey) {
    {
      std::lock_guard lock(slotMu);
      if (--inFlight[hostKey] == 0) inFlight.erase(hostKey);
    }
    slotFree.notify_all();
  }

  HTTPClientSettings settings;
  std::vector<std::unique_ptr<X509, X509Deleter>> extraRoots;
  bool http2 = false;
  std::atomic<int64_t> timeoutMs;
  std::mutex jarMu;
  std::shared_ptr<CookieJar> jar;  // guarded by jarMu
  std::mutex poolMu;
  std::deque<std::unique_ptr<Handle>> pool;  // guarded by poolMu
  std::mutex slotMu;
  std::condition_variable slotFree;
  std::map<std::string, int> inFlight;  // guarded by slotMu
};

HTTPClient::HTTPClient(HTTPClientSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
HTTPClient::~HTTPClient() = default;

void HTTPClient::SetTimeout(std::chrono::milliseconds timeout) { impl_->timeoutMs = timeout.count(); }
std::chrono::milliseconds HTTPClient::Timeout() const {
  return std::chrono::milliseconds(impl_->timeoutMs.load());
}
const HTTPClientSettings& HTTPClient::Settings() const { return impl_->settings; }

void HTTPClient::SetNewCookieJar() {
  auto jar = std::make_shared<CookieJar>();
  std::lock_guard lock(impl_->jarMu);
  impl_->jar = std::move(jar);
}

core::Result<HTTPResponse> HTTPClient::Do(const HTTPRequest& request) {
  const std::string op = methodOp(request.Method);
  auto fail = [&](std::string_view cause) {
    return core::Error::New(fmt::format("{} {}: {}", op, core::Quote(request.URL), cause));
  };
  URLParts url;
  if (!parseURL(request.URL, url, false)) return fail("invalid URL");
  if (url.scheme != "http" && url.scheme != "https")
    return fail(fmt::format("unsupported protocol scheme {}", core::Quote(url.scheme)));
  const core::Context ctx = request.Context.Valid() ? request.Context : core::Context::Background();
  if (core::Error err = ctx.Err())
    return core::Error::Wrap(fmt::format("{} {}: {}", op, core::Quote(request.URL), err.Message()), err);

  const std::string hostKey = url.scheme + "://" + url.host + ":" + url.port;
  if (!impl_->takeSlot(hostKey, ctx)) {
    core::Error err = ctx.Err() ? ctx.Err() : core::DeadlineExceeded();
    return core::Error::Wrap(fmt::format("{} {}: {}", op, core::Quote(request.URL), err.Message()), err);
  }
  struct SlotGuard {
    Impl* impl;
    const std::string& key;
    ~SlotGuard() { impl->giveSlot(key); }
  } slotGuard{impl_.get(), hostKey};

  std::unique_ptr<Handle> h = impl_->acquire(hostKey);
  if (!h) return fail("could not create a transfer handle");
  CURL* e = h->easy.get();
  curl_easy_reset(e);

  HTTPResponse response;
  Transfer t{&request, &response, url.scheme == "https"};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const HTTPClientSettings& s = impl_->settings;

  curl_easy_setopt(e, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.ConnectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->timeoutMs.load()));
  curl_easy_setopt(
      e, CURLOPT_MAXAGE_CONN,
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(s.IdleConnTimeout).count()));
  if (impl_->http2) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (!s.KeepAlive) {
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }
  const std::string proxy = !s.ProxyURL.empty() ? s.ProxyURL : proxyFromEnvironment(request.URL);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" also keeps libcurl from its own lookup
  if (!impl_->extraRoots.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::addRoots);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, impl_.get());
  }
  std::shared_ptr<CookieJar> jar;
  {
    std::lock_guard lock(impl_->jarMu);
    jar = impl_->jar;
  }
  curl_easy_setopt(e, CURLOPT_SHARE, jar ? jar->share() : nullptr);
  if (jar) curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // turns the cookie engine on

  // Request headers: the caller's, without the ones libcurl would add on its own.
  bool hasContentType = false, hasAccept = false, hasExpect = false, hasEncoding = false;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [k, v] : request.Headers) {
    hasContentType |= equalFold(k, "Content-Type");
    hasAccept |= equalFold(k, "Accept");
    hasExpect |= equalFold(k, "Expect");
    hasEncoding |= equalFold(k, "Accept-Encoding");
    const std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  if (!hasContentType) headers.reset(curl_slist_append(headers.release(), "Content-Type:"));
  if (!hasAccept) headers.reset(curl_slist_append(headers.release(), "Accept:"));
  if (!hasExpect) headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (!hasEncoding && request.AcceptCompressed) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");

  const std::string method = request.Method.empty() ? "GET" : request.Method;
  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    const std::string_view body =
        request.BorrowedBody ? *request.BorrowedBody : std::string_view(request.Body);
    if (method == "POST" || method == "PUT" || method == "PATCH" || !body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    }
  }
  // A proxy's answer to CONNECT is not the server's: its "200" must not pass for the response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 1L);

  // Drive the transfer with the multi interface so that a cancelled context wakes it at once.
  CURLM* m = h->multi.get();
  curl_multi_add_handle(m, e);
  auto waker = std::make_shared<Waker>();
  waker->multi = m;
  const uint64_t token = ctx.OnDone([waker] { waker->wake(); });
  CURLcode result = CURLE_OK;
  bool done = false;
  const auto tlsLimit = s.TLSHandshakeTimeout;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (ctx.IsDone()) {
      t.canceled = true;
      break;
    }
    // The TLS handshake has its own limit, counted from the moment the TCP connection stood.
    if (t.https) {
      curl_off_t connectUs = 0, appUs = 0, totalUs = 0;
      curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connectUs);
      curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &appUs);
      curl_easy_getinfo(e, CURLINFO_TOTAL_TIME_T, &totalUs);
      if (connectUs > 0 && appUs == 0 &&
          std::chrono::microseconds(totalUs - connectUs) >
              std::chrono::duration_cast<std::chrono::microseconds>(tlsLimit)) {
        t.tlsTimedOut = true;
        break;
      }
    }
    auto wait = std::chrono::milliseconds(t.https ? 100 : 1000);
    if (auto d = ctx.Deadline()) {
      wait = std::min(
          wait, std::max(std::chrono::milliseconds(0),
                         std::chrono::duration_cast<std::chrono::milliseconds>(*d - core::Clock::now()) +
                             std::chrono::milliseconds(1)));
    }
    curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  ctx.RemoveOnDone(token);
  waker->detach();
  curl_multi_remove_handle(m, e);
  // A jar may be replaced while this handle sits in the pool: it must not stay attached to it.
  // The cookie-file list is dropped first (with the share still attached, so the shared cookies
  // stay): curl_easy_reset would not free it.
  if (jar) {
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, nullptr);
    curl_easy_setopt(e, CURLOPT_SHARE, nullptr);
  }

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  const bool clean = done && result == CURLE_OK;
  if (!clean) {
    // A failed transfer may leave its connection unusable: do not pool it.
    h.reset();
  } else {
    impl_->release(std::move(h), hostKey);
  }
  if (t.canceled) {
    core::Error err = ctx.Err();
    return core::Error::Wrap(fmt::format("{} {}: {}", op, core::Quote(request.URL), err.Message()), err);
  }
  if (t.tlsTimedOut) return fail("TLS handshake timeout");
  if (!done) return fail("transfer failed");
  if (result != CURLE_OK) {
    core::Error err;
    if (t.bodyStopped) {
      err = fail("response body consumer stopped the transfer");
    } else if (t.bodyTooLarge) {
      err = fail(fmt::format("response body exceeds the limit of {} bytes", request.MaxBodySize));
    } else {
      const std::string detail =
          errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
      err = core::Error::WithCode(fmt::format("{} {}: {}", op, core::Quote(request.URL), detail), result);
    }
    // Once a final status arrived, the answer stands without its body. A redirect that could not
    // be followed is no answer.
    const bool redirect = t.status >= 300 && t.status <= 399 && t.hasLocation;
    if (!t.headersDone || redirect) return err;
    response.StatusCode = t.status;
    response.Body.clear();
    response.BodyError = std::move(err);
    return response;
  }
  response.StatusCode = static_cast<int>(status);
  return response;
}

std::shared_ptr<HTTPClient> NewHTTPClient() { return std::make_shared<HTTPClient>(httpClientSettings(true)); }
std::shared_ptr<HTTPClient> NewHTTPClientWithoutKeepAlive() {
  return std::make_shared<HTTPClient>(httpClientSettings(false));
}

}  // namespace ostrel::agent::utils
