#include "agent/cnc/request_url.h"

#include <vector>

namespace ostrel::agent::cnc {

namespace {

core::Error parseError(std::string_view raw, std::string_view reason) {
  return core::Error::New("parse " + core::Quote(raw) + ": " + std::string(reason));
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string RequestURI::String(bool redact) const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!scheme.empty() || !authority.empty()) {
    out += "//";
    std::string_view auth = authority;
    const size_t at = auth.rfind('@');
    if (redact && at != std::string_view::npos) {
      const std::string_view userinfo = auth.substr(0, at);
      const size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) {
        out += std::string(userinfo.substr(0, colon)) + ":xxxxx@" + std::string(auth.substr(at + 1));
      } else {
        out += authority;
      }
    } else {
      out += authority;
    }
  }
  out += path;
  if (hasQuery) out += "?" + query;
  if (hasFragment) out += "#" + fragment;
  return out;
}

core::Result<RequestURI> ParseRequestURI(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return parseError(raw, "net/url: invalid control character in URL");
  }
  if (raw.empty()) return parseError(raw, "empty url");

  RequestURI uri;
  std::string_view rest = raw;
  // A scheme is letters first, then letters, digits, "+", "-" or "."; anything else before the
  // first ":" means there is none.
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return parseError(raw, "missing protocol scheme");
      uri.scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }

  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    uri.hasFragment = true;
    uri.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    uri.hasQuery = true;
    uri.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Only the two forms a request line can carry: no relative references, no opaque URLs.
  if (rest.empty() || rest.front() != '/') return parseError(raw, "invalid URI for request");

  if (!uri.scheme.empty() && rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    uri.authority = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = uri.authority;
    if (const size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    size_t colon = std::string_view::npos;
    if (!host.empty() && host.front() == '[') {
      const size_t close = host.find(']');
      if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':')
        colon = close + 1;
    } else {
      colon = host.rfind(':');
    }
    if (colon != std::string_view::npos) {
      const std::string_view port = host.substr(colon);
      for (size_t i = 1; i < port.size(); ++i) {
        if (!isDigit(port[i])) {
          return parseError(raw, "invalid port " + core::Quote(port) + " after host");
        }
      }
    }
  }
  uri.path = std::string(rest);
  return uri;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);
      }
      continue;
    }
    elems.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinURLPath(std::string_view base, std::string_view elem) {
  if (base.empty() && elem.empty()) return "";
  if (base.empty()) return CleanPath(elem);
  if (elem.empty()) return CleanPath(base);
  return CleanPath(std::string(base) + "/" + std::string(elem));
}

core::Result<RequestURI> RequestURL(std::string_view serverURL, std::string_view path) {
  auto uri = ParseRequestURI(serverURL);
  if (!uri) return uri.error();
  uri->path = JoinURLPath(uri->path, path);
  return uri;
}

}  // namespace ostrel::agent::cnc
