#include "codebase_snapshot_history/errors.hpp"

#include "base/debug_quote.hpp"
#include "base/os_error.hpp"

namespace codebase_snapshot_history {

std::string HistoryRepoError::message() const {
  return (kind == Kind::Open ? "failed to open git repository: " : "unsupported repository: ") + message_text;
}

std::string HistoryRefError::message() const {
  if (kind == Kind::Read) return "failed to read ref " + name + ": " + message_text;
  return "failed to peel ref " + name + " to a commit: " + message_text;
}

std::string HistoryObjectError::message() const {
  if (kind == Kind::Read) return "failed to read object " + id + ": " + message_text;
  return "failed to decode " + std::string(snapvault::object_kind_name(object_kind)) + " object " + id + ": " +
         message_text;
}

HistoryPackError HistoryPackError::writer(std::string text) {
  HistoryPackError e;
  e.message_text = std::move(text);
  return e;
}

HistoryPackError HistoryPackError::bad_filename(std::string text) {
  HistoryPackError e;
  e.kind = Kind::BadPackFilename;
  e.message_text = std::move(text);
  return e;
}

HistoryPackError HistoryPackError::io(std::string_view context, std::error_code source) {
  HistoryPackError e;
  e.kind = Kind::Io;
  e.context = context;
  e.source = source;
  return e;
}

HistoryPackError HistoryPackError::too_large(const snapvault::Oid& id, ObjectKind kind, std::uint64_t size) {
  HistoryPackError e;
  e.kind = Kind::ObjectTooLarge;
  e.id = id;
  e.object_kind = kind;
  e.size = size;
  return e;
}

std::string HistoryPackError::message() const {
  switch (kind) {
    case Kind::Writer: return "history pack writer failed: " + message_text;
    case Kind::BadPackFilename: return "bad pack filename: " + message_text;
    case Kind::Io: return "I/O error while " + std::string(context) + ": " + base::os_error_text(source.value());
    case Kind::ObjectTooLarge:
      return "object " + id.hex() + " (" + std::string(snapvault::object_kind_name(object_kind)) + ", " +
             std::to_string(size) + " bytes) exceeds max_pack_size_bytes";
  }
  return {};
}

std::string CycleError::message() const {
  return std::visit([](const auto& inner) { return inner.message(); }, value_);
}

std::string_view UploadError::label() const {
  switch (kind) {
    case Kind::OpenPack: return "open_pack";
    case Kind::ReadPack: return "read_pack";
    case Kind::InvalidServerChunkSize: return "invalid_server_chunk_size";
    case Kind::Aborted: return "host_aborted";
    case Kind::Rpc: return rpc ? rpc->label() : std::string_view("host_aborted");
  }
  return {};
}

std::string UploadError::debug() const {
  switch (kind) {
    case Kind::OpenPack:
    case Kind::ReadPack:
      return std::string(kind == Kind::OpenPack ? "OpenPack" : "ReadPack") + " { path: " +
             base::debug_quote(path.string()) + ", source: " + source_text() + " }";
    case Kind::InvalidServerChunkSize: return "InvalidServerChunkSize(" + base::debug_quote(message_text) + ")";
    case Kind::Aborted: return "Aborted";
    case Kind::Rpc: return "Rpc(" + (rpc ? rpc->debug_string() : std::string()) + ")";
  }
  return {};
}

std::string UploadError::source_text() const {
  if (source.category() == std::system_category() || source.category() == std::generic_category())
    return base::os_error_text(source.value());
  return source.message();
}

namespace {
class UploadIoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "history upload"; }
  std::string message(int) const override { return "early eof"; }
};
}  // namespace

std::error_code early_eof() {
  static const UploadIoCategory category;
  return std::error_code(1, category);
}

}  // namespace codebase_snapshot_history
