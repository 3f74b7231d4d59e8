#include "codebase_snapshot_rpc/messages.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace codebase_snapshot_rpc {

using protowire::DecodeError;
using protowire::Field;
using protowire::WireType;
using protowire::Writer;

namespace {

std::size_t string_field_size(std::uint32_t field, std::string_view s) {
  return s.empty() ? 0 : protowire::len_field_size(field, s.size());
}

void string_field(Writer& w, std::uint32_t field, std::string_view s) {
  if (!s.empty()) w.bytes_field(field, s);
}

using Result = std::expected<void, DecodeError>;

Result wrong_type(std::string_view message, std::string_view field, const Field& f, WireType expected) {
  return std::unexpected(
      DecodeError{fmt::format("invalid wire type: {} (expected {}) at {}.{}", static_cast<int>(f.type),
                              static_cast<int>(expected), message, field)});
}

Result check_depth(int depth) {
  if (depth <= 0) return std::unexpected(DecodeError{"recursion limit reached"});
  return {};
}

void keep_unknown(UnknownFields& unknown, const Field& f) {
  unknown.push_back(UnknownField{f.number, f.type, std::string(f.raw)});
}

// Walks the fields of one message; `known(field)` returns true when it handled
// the field, false to keep it as unknown.
template <typename Known>
Result for_each_field(std::string_view bytes, UnknownFields& unknown, Known known) {
  protowire::Reader r(bytes);
  while (!r.at_end()) {
    auto f = r.next();
    if (!f) return std::unexpected(f.error());
    auto handled = known(*f);
    if (!handled) return std::unexpected(handled.error());
    if (!*handled) keep_unknown(unknown, *f);
  }
  return {};
}

using Handled = std::expected<bool, DecodeError>;

Result merge(ChunkedUploadMethod& m, std::string_view bytes, int depth) {
  if (auto d = check_depth(depth); !d) return d;
  return for_each_field(bytes, m.unknown, [&](const Field& f) -> Handled {
    if (f.number != 1) return false;
    if (f.type != WireType::Varint)
      return std::unexpected(wrong_type("ChunkedUploadMethod", "chunk_size_bytes", f, WireType::Varint).error());
    m.chunk_size_bytes = f.scalar;
    return true;
  });
}

Result merge(PackfileUploadMethod& m, std::string_view bytes, int depth) {
  if (auto d = check_depth(depth); !d) return d;
  return for_each_field(bytes, m.unknown, [&](const Field& f) -> Handled {
    if (f.number != 1) return false;
    if (f.type != WireType::Len)
      return std::unexpected(wrong_type("PackfileUploadMethod", "chunked", f, WireType::Len).error());
    if (!m.chunked) m.chunked.emplace();
    if (auto r = merge(*m.chunked, f.payload, depth - 1); !r) return std::unexpected(r.error());
    return true;
  });
}

Result merge(PackfileUploadSession& m, std::string_view bytes, int depth) {
  if (auto d = check_depth(depth); !d) return d;
  return for_each_field(bytes, m.unknown, [&](const Field& f) -> Handled {
    if (f.number == 1) {
      if (f.type != WireType::Len)
        return std::unexpected(wrong_type("PackfileUploadSession", "upload_id", f, WireType::Len).error());
      if (!base::is_valid_utf8(f.payload))
        return std::unexpected(DecodeError{"invalid string value: data is not UTF-8 encoded"});
      m.upload_id.assign(f.payload);
      return true;
    }
    if (f.number == 2) {
      if (f.type != WireType::Len)
        return std::unexpected(wrong_type("PackfileUploadSession", "upload_method", f, WireType::Len).error());
      if (!m.upload_method) m.upload_method.emplace();
      if (auto r = merge(*m.upload_method, f.payload, depth - 1); !r) return std::unexpected(r.error());
      return true;
    }
    return false;
  });
}

Result merge(PackfileAlreadyPresent& m, std::string_view bytes, int depth) {
  if (auto d = check_depth(depth); !d) return d;
  return for_each_field(bytes, m.unknown, [](const Field&) -> Handled { return false; });
}

// A oneof variant of the create response: a different variant replaces the
// current one, the same variant again is merged into it.
template <typename Alternative, typename Oneof>
Handled merge_variant(Oneof& oneof, const Field& f, std::string_view name) {
  if (f.type != WireType::Len)
    return std::unexpected(wrong_type("CreatePackfileUploadResponse", name, f, WireType::Len).error());
  if (!std::holds_alternative<Alternative>(oneof)) oneof.template emplace<Alternative>();
  if (auto e = merge(std::get<Alternative>(oneof), f.payload, kDecodeDepth - 1); !e) return std::unexpected(e.error());
  return true;
}

}  // namespace

std::string encode_create_packfile_upload_request(std::string_view codebase_uuid, std::string_view pack_checksum,
                                                  std::string_view sha256, std::uint64_t size_bytes) {
  std::size_t info = string_field_size(1, pack_checksum) + string_field_size(2, sha256) +
                     (size_bytes ? protowire::varint_field_size(3, size_bytes) : 0);
  std::string out;
  out.reserve(string_field_size(1, codebase_uuid) + protowire::len_field_size(2, info));
  Writer w(out);
  string_field(w, 1, codebase_uuid);
  w.len_prefix(2, info);
  string_field(w, 1, pack_checksum);
  string_field(w, 2, sha256);
  if (size_bytes) w.varint_field(3, size_bytes);
  return out;
}

std::string encode_upload_packfile_chunk_request(std::string_view codebase_uuid, std::string_view upload_id,
                                                 std::uint32_t chunk_index, std::string_view data) {
  std::string out;
  encode_upload_packfile_chunk_request_head(out, codebase_uuid, upload_id, chunk_index, data.size());
  out.append(data);
  return out;
}

void encode_upload_packfile_chunk_request_head(std::string& out, std::string_view codebase_uuid,
                                              std::string_view upload_id, std::uint32_t chunk_index,
                                              std::size_t data_size) {
  const std::size_t data_field = data_size ? protowire::len_field_size(4, data_size) : 0;
  out.clear();
  out.reserve(string_field_size(1, codebase_uuid) + string_field_size(2, upload_id) +
              (chunk_index ? protowire::varint_field_size(3, chunk_index) : 0) + data_field);
  Writer w(out);
  string_field(w, 1, codebase_uuid);
  string_field(w, 2, upload_id);
  if (chunk_index) w.varint_field(3, chunk_index);
  if (data_size) w.len_prefix(4, data_size);
}

std::string encode_complete_packfile_upload_request(std::string_view codebase_uuid, std::string_view upload_id) {
  // completion { chunked {} }: always the four bytes 1a 02 0a 00.
  constexpr std::size_t kCompletion = 4;
  std::string out;
  out.reserve(string_field_size(1, codebase_uuid) + string_field_size(2, upload_id) + kCompletion);
  Writer w(out);
  string_field(w, 1, codebase_uuid);
  string_field(w, 2, upload_id);
  w.len_prefix(3, 2);
  w.len_prefix(1, 0);
  return out;
}

std::expected<CreatePackfileUploadResponse, DecodeError> decode_create_packfile_upload_response(
    std::string_view bytes) {
  CreatePackfileUploadResponse m;
  auto r = for_each_field(bytes, m.unknown, [&](const Field& f) -> Handled {
    if (f.number == 1) return merge_variant<PackfileUploadSession>(m.result, f, "upload");
    if (f.number == 2) return merge_variant<PackfileAlreadyPresent>(m.result, f, "already_present");
    return false;
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

std::expected<EmptyResponse, DecodeError> decode_empty_response(std::string_view bytes) {
  EmptyResponse m;
  auto r = for_each_field(bytes, m.unknown, [](const Field&) -> Handled { return false; });
  if (!r) return std::unexpected(r.error());
  return m;
}

}  // namespace codebase_snapshot_rpc
