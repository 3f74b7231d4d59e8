// The backend base URL of a history session, parsed and written back the way
// web browsers do for the special schemes (http, https, ws, wss, ftp): scheme
// and host in lower case, a default port dropped, an empty path written as
// "/", dot segments resolved, backslashes read as slashes. Two base URLs name
// the same service exactly when their serialisations are equal.
//
// Other schemes are parsed only as far as the scheme (the session refuses
// them by name). No internationalised domain names: a host is folded to lower
// case and checked for forbidden characters, nothing more.
//
// Thread safety: plain functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace history_session {

struct ServiceUrl {
  std::string scheme;         // lower case, without ':'
  std::string serialization;  // the whole URL as written back
};

// Errors: "relative URL without a base", "empty host", "invalid port number",
// "invalid domain character".
std::expected<ServiceUrl, std::string> parse_service_url(std::string_view text);

}  // namespace history_session
