// Errors of the commit-history upload.
//
// `CycleError` ends one history cycle: the repository cannot be used
// (`HistoryRepoError`), a ref cannot be read (`HistoryRefError`), the state
// database failed (`StateError`), an object cannot be read or decoded
// (`HistoryObjectError`) or the cycle's pack cannot be written
// (`HistoryPackError`). `UploadError` ends the upload of a finished pack and
// names itself by a metric label. Each outer error shows its inner error's
// text alone.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "codebase_snapshot_rpc/rpc_error.hpp"
#include "codebase_snapshot_state/state_error.hpp"
#include "snapvault/objects/object_kind.hpp"
#include "snapvault/oid.hpp"

namespace codebase_snapshot_history {

using snapvault::ObjectKind;

struct HistoryRepoError {
  enum class Kind : std::uint8_t { Open, Unsupported };
  Kind kind = Kind::Open;
  std::string message_text;
  std::string message() const;
};

struct HistoryRefError {
  enum class Kind : std::uint8_t { Read, Peel };
  Kind kind = Kind::Read;
  std::string name;
  std::string message_text;
  std::string message() const;
};

struct HistoryObjectError {
  enum class Kind : std::uint8_t { Read, Decode };
  Kind kind = Kind::Read;
  ObjectKind object_kind = ObjectKind::Blob;  // Decode
  std::string id;                             // 40 lowercase hex digits
  std::string message_text;
  std::string message() const;
};

struct HistoryPackError {
  enum class Kind : std::uint8_t { Writer, BadPackFilename, Io, ObjectTooLarge };
  Kind kind = Kind::Writer;
  std::string message_text;           // Writer, BadPackFilename
  std::string_view context;           // Io: a fixed phrase
  std::error_code source;             // Io
  snapvault::Oid id;                  // ObjectTooLarge
  ObjectKind object_kind = ObjectKind::Blob;  // ObjectTooLarge
  std::uint64_t size = 0;             // ObjectTooLarge

  static HistoryPackError writer(std::string text);
  static HistoryPackError bad_filename(std::string text);
  static HistoryPackError io(std::string_view context, std::error_code source);
  static HistoryPackError too_large(const snapvault::Oid& id, ObjectKind kind, std::uint64_t size);
  std::string message() const;
};

class CycleError {
 public:
  using Variant = std::variant<HistoryRepoError, HistoryRefError, codebase_snapshot_state::StateError,
                               HistoryObjectError, HistoryPackError>;
  CycleError(HistoryRepoError e) : value_(std::move(e)) {}
  CycleError(HistoryRefError e) : value_(std::move(e)) {}
  CycleError(codebase_snapshot_state::StateError e) : value_(std::move(e)) {}
  CycleError(HistoryObjectError e) : value_(std::move(e)) {}
  CycleError(HistoryPackError e) : value_(std::move(e)) {}

  const Variant& value() const { return value_; }
  template <typename T>
  const T* get() const { return std::get_if<T>(&value_); }
  std::string message() const;

 private:
  Variant value_;
};

struct UploadError {
  enum class Kind : std::uint8_t { OpenPack, ReadPack, InvalidServerChunkSize, Aborted, Rpc };
  Kind kind = Kind::Aborted;
  std::filesystem::path path;  // OpenPack, ReadPack
  std::error_code source;      // OpenPack, ReadPack
  std::string message_text;    // InvalidServerChunkSize
  std::optional<codebase_snapshot_rpc::RpcError> rpc;  // Rpc

  // "open_pack", "read_pack", "invalid_server_chunk_size", "host_aborted",
  // or the RPC error kind's label.
  std::string_view label() const;
  // The variant and its fields, for logs.
  std::string debug() const;
  // The I/O error's text (OpenPack, ReadPack).
  std::string source_text() const;
};

// A pack file that ends before its recorded size: "early eof".
std::error_code early_eof();

}  // namespace codebase_snapshot_history
