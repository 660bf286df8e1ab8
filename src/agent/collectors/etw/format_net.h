#pragma once
// Address and URL texts of event properties, read the way the records need them: IP addresses
// rewritten in their canonical text form, and URLs read as the target of an HTTP request.
//
// Thread-safety: keeps no state.

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::agent::collectors::etw {

// The canonical text of an IP address, or nothing when `text` is not one. Accepted: dotted-quad
// IPv4 (decimal, no leading zeros) and IPv6 in any RFC 4291 text form, with an IPv4 tail allowed;
// zones ("%eth0") and brackets are refused. Written: IPv4 and IPv4-mapped IPv6 as a dotted quad,
// other IPv6 addresses compressed (RFC 5952: lower case, the longest run of two or more zero
// groups, the first such run on a tie, becomes "::").
std::optional<std::string> CanonicalIP(std::string_view text);

// The parts of a request URI the records keep. Host is the authority without user information,
// with its port; Path has its percent escapes decoded.
struct RequestURI {
  std::string Scheme;  // lower case
  std::string Host;
  std::string Path;
};

// Reads `text` as the target of an HTTP request: an absolute URI (scheme ":" then "//" authority
// and path, or an opaque part) or an absolute path starting with "/", or "*". A query is cut off;
// a "#" is part of the path. Refused: the empty text, control characters, a relative reference,
// a bad percent escape, a port that is not all digits, a host with characters a host cannot hold.
std::optional<RequestURI> ParseRequestURI(std::string_view text);

// Splits "host:port", "[v6]:port" into host and port. Nothing when there is no port part
// (a missing colon, "[v6]" alone) or when the form is broken (too many colons, stray brackets).
// The port may be empty ("host:").
struct HostPort {
  std::string_view Host;
  std::string_view Port;
};
std::optional<HostPort> SplitHostPort(std::string_view hostport);

}  // namespace ostrel::agent::collectors::etw
