#include "history_session/service_url.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/ascii.hpp"

namespace history_session {
namespace {

constexpr std::string_view kRelative = "relative URL without a base";

struct Special {
  std::string_view scheme;
  std::optional<std::uint16_t> default_port;
};
constexpr std::array<Special, 5> kSpecial{{{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};

const Special* special(std::string_view scheme) {
  for (const auto& s : kSpecial)
    if (s.scheme == scheme) return &s;
  return nullptr;
}

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// Leading and trailing C0 controls and spaces go; tabs and line feeds inside
// are dropped.
std::string clean(std::string_view text) {
  while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

void percent_encode(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// The path percent-encode set: C0 controls, space, '"', '#', '<', '>', '?',
// '`', '{', '}' and every byte above 0x7E.
bool in_path_set(unsigned char c) {
  return c < 0x21 || c > 0x7E || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
         c == '}';
}

bool in_query_set(unsigned char c, bool is_special) {
  return c < 0x21 || c > 0x7E || c == '"' || c == '#' || c == '<' || c == '>' || (is_special && c == '\'');
}

bool in_fragment_set(unsigned char c) { return c < 0x21 || c > 0x7E || c == '"' || c == '<' || c == '>' || c == '`'; }

bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

template <typename InSet>
std::string encode(std::string_view text, InSet in_set) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) percent_encode(out, c);
    else out.push_back(ch);
  }
  return out;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l = base::ascii_lowercase(s);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Segments of a special URL's path, dot segments resolved.
std::string serialize_path(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty()) return "/";
  // The path starts with '/' (the authority ended there).
  std::string_view rest = path.substr(1);
  while (true) {
    std::size_t end = rest.find('/');
    std::string_view segment = rest.substr(0, end);
    bool last = end == std::string_view::npos;
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(segment, in_path_set));
    }
    if (last) break;
    rest.remove_prefix(end + 1);
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

std::expected<std::string, std::string> parse_host(std::string_view host) {
  if (host.empty()) return std::unexpected("empty host");
  if (host.front() == '[') {
    if (host.back() != ']') return std::unexpected("invalid IPv6 address");
    for (char c : host.substr(1, host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::unexpected("invalid IPv6 address");
    return base::ascii_lowercase(host);
  }
  std::string out = base::ascii_lowercase(host);
  for (unsigned char c : out) {
    if (c <= 0x20 || c == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
        c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|')
      return std::unexpected("invalid domain character");
  }
  return out;
}

}  // namespace

std::expected<ServiceUrl, std::string> parse_service_url(std::string_view text) {
  const std::string input = clean(text);
  std::string_view rest = input;
  // Scheme: an ASCII letter, then letters, digits, '+', '-', '.', up to ':'.
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(rest[0])))
    return std::unexpected(std::string(kRelative));
  for (char c : rest.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::unexpected(std::string(kRelative));
  ServiceUrl url;
  url.scheme = base::ascii_lowercase(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  const Special* kind = special(url.scheme);
  if (kind == nullptr) {
    // Kept as written: only the scheme matters to the caller.
    url.serialization = url.scheme + ":" + std::string(rest);
    return url;
  }

  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  std::string userinfo;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    std::size_t split = credentials.find(':');
    std::string user = encode(credentials.substr(0, split), in_userinfo_set);
    std::string password =
        split == std::string_view::npos ? std::string() : encode(credentials.substr(split + 1), in_userinfo_set);
    if (!user.empty() || !password.empty()) userinfo = user + (password.empty() ? "" : ":" + password) + "@";
  }

  std::string_view host_text = authority;
  std::string_view port_text;
  std::size_t bracket = authority.rfind(']');
  std::size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
  }
  auto host = parse_host(host_text);
  if (!host) return std::unexpected(host.error());
  std::optional<std::uint32_t> port;
  if (!port_text.empty()) {
    std::uint32_t value = 0;
    for (char c : port_text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::unexpected("invalid port number");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::unexpected("invalid port number");
    }
    if (!kind->default_port || value != *kind->default_port) port = value;
  }

  std::size_t query_at = rest.find_first_of("?#");
  std::string path(rest.substr(0, query_at));
  std::replace(path.begin(), path.end(), '\\', '/');
  rest = query_at == std::string_view::npos ? std::string_view() : rest.substr(query_at);

  url.serialization = url.scheme + "://" + userinfo + *host + (port ? ":" + std::to_string(*port) : "") +
                      serialize_path(path);
  if (!rest.empty() && rest.front() == '?') {
    std::size_t hash = rest.find('#');
    url.serialization += "?" + encode(rest.substr(1, hash == std::string_view::npos ? hash : hash - 1),
                                      [](unsigned char c) { return in_query_set(c, true); });
    rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
  }
  if (!rest.empty() && rest.front() == '#') url.serialization += "#" + encode(rest.substr(1), in_fragment_set);
  return url;
}

}  // namespace history_session
