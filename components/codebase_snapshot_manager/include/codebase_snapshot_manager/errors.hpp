// The errors of the snapshot manager. Their display texts reach JavaScript
// unchanged.
//
// `ManagerError` is what every manager operation fails with; `OperationError`
// is the failure of an operation that runs on a codebase's worker
// (registration refs, packfiles).
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "snapvault/error.hpp"
#include "snapvault/io_error.hpp"
#include "snapvault/storage/upload_pack.hpp"

namespace codebase_snapshot_manager {

struct OperationError {
  struct SnapshotEngine {
    snapvault::SnapshotError error;
  };
  struct Io {
    snapvault::IoError error;
  };
  // The parse error's text: "A hash sized {} hexadecimal characters is
  // invalid" or "Invalid character encountered".
  struct InvalidObjectId {
    std::string parse_error;
  };
  struct ChainWalkDepthExceeded {
    std::uint64_t walked = 0;
    std::uint64_t limit = 0;
  };
  struct CorruptState {
    std::string detail;
  };
  struct PackBuild {
    snapvault::UploadPackError error;
  };
  std::variant<SnapshotEngine, Io, InvalidObjectId, ChainWalkDepthExceeded, CorruptState, PackBuild> value;

  std::string message() const;
};

struct ManagerError {
  struct CodebaseNotFound {
    std::string codebase_uuid;
  };
  struct Operation {
    OperationError error;
  };
  struct Engine {
    snapvault::SnapshotError error;
  };
  struct WorkerChannelClosed {};
  // A batch of codebase entries that names one uuid twice.
  struct DuplicateCodebase {
    std::string codebase_uuid;
  };
  std::variant<CodebaseNotFound, Operation, Engine, WorkerChannelClosed, DuplicateCodebase> value;

  static ManagerError codebase_not_found(std::string uuid) { return {CodebaseNotFound{std::move(uuid)}}; }
  static ManagerError engine(snapvault::SnapshotError error) { return {Engine{std::move(error)}}; }
  static ManagerError worker_channel_closed() { return {WorkerChannelClosed{}}; }

  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  std::string message() const;
};

}  // namespace codebase_snapshot_manager
