#include "connect_protocol.hpp"

#include <zlib.h>

#include <array>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace codebase_snapshot_rpc::detail {
namespace {

using json = nlohmann::json;

CallError error_with(Code code, std::string message, const HeaderMap& headers, const HeaderMap& trailers) {
  return CallError{code, std::move(message), {}, headers, trailers};
}

// Why a body could not be inflated, and the error text.
struct InflateFailure {
  enum class Kind { Corrupt, Unsupported, TooLarge } kind;
  std::string message;
};

std::expected<std::string, InflateFailure> gunzip(std::string_view in, std::size_t limit) {
  if (in.empty()) return std::string();
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
    return std::unexpected(InflateFailure{InflateFailure::Kind::Corrupt, "gzip decompression failed: inflate init"});
  std::string out;
  std::array<char, 65536> buf;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      std::string why = zs.msg ? zs.msg : "invalid gzip data";
      inflateEnd(&zs);
      return std::unexpected(InflateFailure{InflateFailure::Kind::Corrupt, "gzip decompression failed: " + why});
    }
    std::size_t produced = buf.size() - zs.avail_out;
    if (out.size() + produced > limit) {
      inflateEnd(&zs);
      return std::unexpected(
          InflateFailure{InflateFailure::Kind::TooLarge, fmt::format("decompressed size exceeds limit {}", limit)});
    }
    out.append(buf.data(), produced);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && produced == 0) {
      inflateEnd(&zs);
      return std::unexpected(
          InflateFailure{InflateFailure::Kind::Corrupt, "gzip decompression failed: unexpected end of file"});
    }
  }
  inflateEnd(&zs);
  return out;
}

// Decompresses as the named encoding says, then checks the message size.
std::expected<std::string, InflateFailure> decode_body(std::optional<std::string> encoding, std::string body,
                                                       std::size_t limit) {
  if (encoding && *encoding != "identity") {
    if (*encoding != "gzip")
      return std::unexpected(
          InflateFailure{InflateFailure::Kind::Unsupported, "unsupported compression encoding: " + *encoding});
    auto inflated = gunzip(body, limit);
    if (!inflated) return std::unexpected(inflated.error());
    body = std::move(*inflated);
  }
  if (body.size() > limit)
    return std::unexpected(InflateFailure{InflateFailure::Kind::TooLarge,
                                          fmt::format("message size {} exceeds limit {}", body.size(), limit)});
  return body;
}

std::optional<std::string> named_encoding(const HeaderMap& headers) {
  auto v = headers.first("content-encoding");
  if (!v || !is_visible_ascii(*v)) return std::nullopt;
  return std::string(*v);
}

Code status_code(long status) {
  switch (status) {
    case 400: return Code::Internal;
    case 401: return Code::Unauthenticated;
    case 403: return Code::PermissionDenied;
    case 404: return Code::Unimplemented;
    case 408: return Code::DeadlineExceeded;
    case 429:
    case 502:
    case 503:
    case 504: return Code::Unavailable;
    default: return Code::Unknown;
  }
}

// Counts the top-level members of a JSON object so that a repeated member can
// be refused (a parsed document keeps only the last one).
class TopLevelKeys : public json::json_sax_t {
 public:
  std::array<int, 3> counts{};  // code, message, details

  bool key(string_t& k) override {
    if (depth_ == 1) {
      if (k == "code") ++counts[0];
      else if (k == "message") ++counts[1];
      else if (k == "details") ++counts[2];
    }
    return true;
  }
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;
};

std::optional<std::string> base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (bits >= 6) return std::nullopt;
  return out;
}

struct ErrorBody {
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::vector<ErrorDetail> details;
};

// The Connect JSON error body, or nothing when the body is not one.
std::optional<ErrorBody> parse_error_body(std::string_view text) {
  TopLevelKeys keys;
  if (!json::sax_parse(text, &keys)) return std::nullopt;
  for (int c : keys.counts)
    if (c > 1) return std::nullopt;
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  ErrorBody out;
  if (auto it = doc.find("code"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    out.code = it->get<std::string>();
  }
  if (auto it = doc.find("message"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    out.message = it->get<std::string>();
  }
  if (auto it = doc.find("details"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& d : *it) {
      if (!d.is_object()) return std::nullopt;
      ErrorDetail detail;
      auto type = d.find("type");
      auto value = d.find("value");
      if (type == d.end() || !type->is_string() || value == d.end() || !value->is_string()) return std::nullopt;
      detail.type = type->get<std::string>();
      auto bytes = base64_decode(value->get<std::string>());
      if (!bytes) return std::nullopt;
      detail.value = std::move(*bytes);
      if (auto dbg = d.find("debug"); dbg != d.end()) detail.debug = dbg->dump();
      out.details.push_back(std::move(detail));
    }
  }
  return out;
}

Code inflate_code_for_error_path(InflateFailure::Kind kind) {
  switch (kind) {
    case InflateFailure::Kind::Corrupt: return Code::InvalidArgument;
    case InflateFailure::Kind::Unsupported: return Code::Unimplemented;
    case InflateFailure::Kind::TooLarge: return Code::ResourceExhausted;
  }
  return Code::Unknown;
}

}  // namespace

std::uint64_t announced_timeout_ms(std::chrono::nanoseconds timeout) {
  constexpr std::uint64_t kMax = 9999999999ULL;
  if (timeout.count() <= 0) return 0;
  auto ms = static_cast<std::uint64_t>(timeout.count() / 1000000);
  return std::min(ms, kMax);
}

std::string join_request_path(std::string_view base_path, std::string_view procedure) {
  if (base_path.empty()) base_path = "/";
  while (!base_path.empty() && base_path.back() == '/') base_path.remove_suffix(1);
  return std::string(base_path) + std::string(procedure);
}

std::expected<RawReply, CallError> interpret_response(HttpResponse response, std::size_t limit) {
  RawReply reply;
  for (auto& [name, value] : response.headers.entries()) {
    if (name.starts_with("trailer-")) {
      auto rest = std::string_view(name).substr(8);
      if (is_valid_header_name(rest)) reply.trailers.append(std::string(rest), value);
    } else {
      reply.headers.append(name, value);
    }
  }
  auto fail = [&](Code code, std::string message) {
    return std::unexpected(error_with(code, std::move(message), reply.headers, reply.trailers));
  };
  auto encoding = named_encoding(reply.headers);

  if (response.status >= 200 && response.status <= 299) {
    if (auto type = reply.headers.first("content-type")) {
      std::string text = is_visible_ascii(*type) ? std::string(*type) : std::string();
      if (!text.starts_with("application/proto"))
        return fail(text.starts_with("application/json") ? Code::Internal : Code::Unknown,
                    "unexpected content-type: " + text);
    }
    auto body = decode_body(encoding, std::move(response.body), limit);
    if (!body) {
      switch (body.error().kind) {
        case InflateFailure::Kind::Corrupt: return fail(Code::DataLoss, body.error().message);
        case InflateFailure::Kind::Unsupported: return fail(Code::Internal, body.error().message);
        case InflateFailure::Kind::TooLarge: return fail(Code::ResourceExhausted, body.error().message);
      }
    }
    reply.message = std::move(*body);
    return reply;
  }

  Code fallback = status_code(response.status);
  auto body = decode_body(encoding, std::move(response.body), limit);
  if (!body) {
    CallError inner{inflate_code_for_error_path(body.error().kind), body.error().message, {}, {}, {}};
    LOG_DEBUG("codebase_snapshot_rpc::connect",
              fmt::format("failed to decompress Connect error response ({}): {}", encoding.value_or(""), inner.text()));
    return fail(fallback, fmt::format("HTTP error {}", response.status));
  }
  if (auto parsed = parse_error_body(*body)) {
    Code code = fallback;
    if (parsed->code)
      if (auto named = code_from_snake_name(*parsed->code)) code = *named;
    CallError err = error_with(code, parsed->message.value_or(std::string()), reply.headers, reply.trailers);
    err.details = std::move(parsed->details);
    return std::unexpected(std::move(err));
  }
  return fail(fallback, fmt::format("HTTP error {}: {}", response.status, base::decode_lossy(*body)));
}

}  // namespace codebase_snapshot_rpc::detail
