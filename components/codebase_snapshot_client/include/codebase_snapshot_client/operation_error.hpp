// The failure of an operation that runs on a codebase's snapshot worker:
// registration refs, packfile generation and clean-up. The display texts
// reach JavaScript unchanged.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "snapvault/error.hpp"
#include "snapvault/io_error.hpp"
#include "snapvault/storage/upload_pack.hpp"

namespace codebase_snapshot_client {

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
  // The pack build error: "pack I/O error: {}", "object lookup failed: {}",
  // "pack writer error: {}", "invalid object id in pack filename: {}".
  struct PackBuild {
    snapvault::UploadPackError error;
  };
  std::variant<SnapshotEngine, Io, InvalidObjectId, ChainWalkDepthExceeded, CorruptState, PackBuild> value;

  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  std::string message() const;
};

}  // namespace codebase_snapshot_client
