// The protobuf messages of quorvane.v1.CodebaseSnapshotService.
//
// Requests are encoded straight from their fields (proto3 implicit presence,
// field-number order, exact size computed first). Responses are decoded with
// the strict rules the client relies on: a known field with the wrong wire
// type is an error, strings must be UTF-8, unknown fields are kept, a oneof's
// last variant wins and a repeated variant is merged, nesting is bounded.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protowire/protowire.hpp"

namespace codebase_snapshot_rpc {

struct UnknownField {
  std::uint32_t number = 0;
  protowire::WireType type = protowire::WireType::Varint;
  std::string raw;  // the field as received, tag included
};
using UnknownFields = std::vector<UnknownField>;

std::string encode_create_packfile_upload_request(std::string_view codebase_uuid, std::string_view pack_checksum,
                                                  std::string_view sha256, std::uint64_t size_bytes);
std::string encode_upload_packfile_chunk_request(std::string_view codebase_uuid, std::string_view upload_id,
                                                 std::uint32_t chunk_index, std::string_view data);
// That request without its data's bytes, into `out` (replacing its content,
// keeping its capacity): followed by `data_size` bytes of data it is the
// whole request.
void encode_upload_packfile_chunk_request_head(std::string& out, std::string_view codebase_uuid,
                                              std::string_view upload_id, std::uint32_t chunk_index,
                                              std::size_t data_size);
std::string encode_complete_packfile_upload_request(std::string_view codebase_uuid, std::string_view upload_id);

struct ChunkedUploadMethod {
  std::uint64_t chunk_size_bytes = 0;
  UnknownFields unknown;
};
struct PackfileUploadMethod {
  std::optional<ChunkedUploadMethod> chunked;  // the oneof `method`
  UnknownFields unknown;
};
struct PackfileUploadSession {
  std::string upload_id;
  std::optional<PackfileUploadMethod> upload_method;
  UnknownFields unknown;
};
struct PackfileAlreadyPresent {
  UnknownFields unknown;
};
struct CreatePackfileUploadResponse {
  std::variant<std::monostate, PackfileUploadSession, PackfileAlreadyPresent> result;
  UnknownFields unknown;
};
// The responses of UploadPackfileChunk and CompletePackfileUpload: no known field.
struct EmptyResponse {
  UnknownFields unknown;
};

// Nested messages allowed below the top-level one.
inline constexpr int kDecodeDepth = 100;

std::expected<CreatePackfileUploadResponse, protowire::DecodeError> decode_create_packfile_upload_response(
    std::string_view bytes);
std::expected<EmptyResponse, protowire::DecodeError> decode_empty_response(std::string_view bytes);

}  // namespace codebase_snapshot_rpc
