#pragma once
// The URLs of the command channel: the server URL as configured (an absolute URL, or an absolute
// path), and the URL of one request, made by joining a protocol path onto the server URL's path.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

#include "core/result.h"

namespace ostrel::agent::cnc {

// A URL split into the parts the channel needs. `authority` holds "user:password@host:port" as
// written; `query` and `fragment` exclude their "?" and "#".
struct RequestURI {
  std::string scheme;     // empty for an absolute path
  std::string authority;  // empty for an absolute path
  std::string path;
  std::string query;
  std::string fragment;
  bool hasQuery = false;
  bool hasFragment = false;

  // The URL as text; with `redact`, a password in the authority is written "xxxxx".
  std::string String(bool redact = false) const;
};

// Parses a URL as an HTTP request target: an absolute URL ("https://host/api") or an absolute
// path ("/api"). Errors read `parse "<url>": <reason>` with the reasons "empty url", "missing
// protocol scheme", "invalid URI for request", "net/url: invalid control character in URL" and
// "invalid port \"...\" after host".
[[nodiscard]] core::Result<RequestURI> ParseRequestURI(std::string_view raw);

// Lexical cleaning of a slash-separated path: repeated slashes collapse, "." elements go, ".."
// elements remove the element before them (never above the root), and a trailing slash is dropped.
// An empty path gives ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when both are empty.
std::string JoinURLPath(std::string_view base, std::string_view elem);

// The server URL with its path replaced by JoinURLPath(its path, `path`); query and fragment kept.
[[nodiscard]] core::Result<RequestURI> RequestURL(std::string_view serverURL, std::string_view path);

}  // namespace ostrel::agent::cnc
