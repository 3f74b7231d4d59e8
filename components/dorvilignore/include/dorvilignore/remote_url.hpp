// Git remote URLs: scheme URLs, the scp-like form [user@]host:path and local
// paths. Only what repository keys need is kept; user names and passwords
// are never stored.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "dorvilignore/error.hpp"

namespace dorvilignore {

struct RemoteUrl {
  std::string scheme;  // "ssh" for the scp-like form, "file" for local paths
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string path;
};

std::expected<RemoteUrl, Error> parse_remote_url(std::string_view url);

// The repository key "host:path" of a URL or of a URL pattern holding "*".
std::expected<std::string, Error> normalize_url(std::string_view url);

}  // namespace dorvilignore
