#include "base/utf8.hpp"
#include "dorvilignore/remote_url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace dorvilignore {
namespace {


std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// A user name or password written in a pattern is never kept: it is replaced
// by a marker that no remote's key can hold, so the entry still matches no
// remote, as it would with the name in place.
std::string redact_userinfo(std::string_view authority) {
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(authority);
  return "<redacted>" + std::string(authority.substr(at));
}

std::expected<std::string, Error> wildcard_key(std::string_view text) {
  if (trim(text) == "*") return std::string(text);
  for (std::string_view prefix : {"http://", "https://"}) {
    if (text.starts_with(prefix)) {
      std::string_view rest = text.substr(prefix.size());
      auto slash = rest.find('/');
      if (slash == std::string_view::npos) return redact_userinfo(rest);
      return redact_userinfo(rest.substr(0, slash)) + ":" + std::string(rest.substr(slash + 1));
    }
  }
  if (text.starts_with("git@")) {
    std::string_view rest = text.substr(4);
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::string(rest);
    std::string_view b = rest.substr(colon + 1);
    while (b.starts_with('/')) b.remove_prefix(1);
    return std::string(rest.substr(0, colon)) + ":" + std::string(b);
  }
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::string(text);
  std::string_view a = text.substr(0, slash), b = text.substr(slash + 1);
  if (a == "*" && b.find('/') == std::string_view::npos) return "*:*/" + std::string(b);
  return redact_userinfo(a) + ":" + std::string(b);
}

}  // namespace

std::expected<RemoteUrl, Error> parse_remote_url(std::string_view url) {
  if (url.empty()) return std::unexpected(Error{"empty URL"});
  RemoteUrl out;
  auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos && scheme_end > 0 &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(scheme_end), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    out.scheme = std::string(url.substr(0, scheme_end));
    std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(), ::tolower);
    std::string_view rest = url.substr(scheme_end + 3);
    auto path_start = rest.find('/');
    std::string_view authority = rest.substr(0, path_start);
    out.path = path_start == std::string_view::npos ? "" : std::string(rest.substr(path_start));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (host.starts_with('[')) {
      auto close = host.find(']');
      if (close == std::string_view::npos) return std::unexpected(Error{"invalid IPv6 host in URL"});
      std::string_view after = host.substr(close + 1);
      host = host.substr(0, close + 1);
      if (after.starts_with(':')) authority = after;
      else authority = {};
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      authority = host.substr(colon);
      host = host.substr(0, colon);
    } else {
      authority = {};
    }
    if (authority.starts_with(':') && authority.size() > 1) {
      std::uint16_t port = 0;
      auto port_text = authority.substr(1);
      auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
      if (ec != std::errc() || ptr != port_text.data() + port_text.size())
        return std::unexpected(Error{"invalid port number in URL"});
      out.port = port;
    }
    if (out.scheme == "file") {
      if (!host.empty()) out.host = std::string(host);
    } else {
      if (host.empty()) return std::unexpected(Error{"missing host"});
      out.host = std::string(host);
    }
    return out;
  }
  // scp-like: [user@]host:path, with no "/" before the first ":".
  auto colon = url.find(':');
  auto slash = url.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash) && colon > 0) {
    std::string_view authority = url.substr(0, colon);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty()) return std::unexpected(Error{"missing host"});
    out.scheme = "ssh";
    out.host = std::string(authority);
    out.path = std::string(url.substr(colon + 1));
    return out;
  }
  out.scheme = "file";
  out.path = std::string(url);
  return out;
}

std::expected<std::string, Error> normalize_url(std::string_view url) {
  if (!base::is_valid_utf8(url)) return std::unexpected(Error{"invalid UTF-8 in URL"});
  if (url.find('*') != std::string_view::npos) return wildcard_key(url);
  auto parsed = parse_remote_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->host) return std::unexpected(Error{"missing host"});
  std::string_view path = parsed->path;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.ends_with(".git")) path.remove_suffix(4);
  return *parsed->host + ":" + std::string(path);
}

}  // namespace dorvilignore
