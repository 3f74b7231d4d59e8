// The metadata block of a snapshot commit's message: why the snapshot was
// taken, which blob holds the ignore configuration it was taken under, and
// how long it took.
//
// The message is "dorvil-snapshot", two line feeds and one compact JSON
// object {"v":1,"reason":{"type":..,"requestId":..},"ignoreBlobId":..,
// "latencySeconds":..}. `render_metadata_message` writes it (shortest
// round-trip floats, whole numbers with ".0"); `parse_snapshot_metadata`
// reads it back and turns every defect into "no metadata", except a bad
// ignore blob id or latency of a version-1 block, which is logged and left
// out. `into_engine_metadata` gives the commit step its `CommitMetadata`.
//
// Thread safety: pure functions (the parser logs warnings); the objects are
// immutable and may be shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "snapvault/engine/snapshot_options.hpp"
#include "snapvault/oid.hpp"

namespace snapvault::metadata {

struct SnapshotReason {
  enum class Kind : std::uint8_t { Manual, EngineStartup, AgentRequestStart, AgentRequestEnd };
  Kind kind = Kind::Manual;
  std::string request_id;  // the two agent kinds

  friend bool operator==(const SnapshotReason&, const SnapshotReason&) = default;
};

struct SnapshotMetadataV1 {
  SnapshotReason reason;
  std::optional<std::chrono::nanoseconds> latency;
  std::optional<Oid> ignore_blob_id;
};

struct UnsupportedMetadata {
  std::uint32_t version = 0;
};

using SnapshotMetadata = std::variant<SnapshotMetadataV1, UnsupportedMetadata>;

// The reason's `type` text in the metadata block ("MANUAL", ...).
std::string_view reason_type_name(SnapshotReason::Kind kind);

// The whole message for `reason` with the given blob id text and latency.
std::string render_metadata_message(const SnapshotReason& reason, std::string_view ignore_blob_id,
                                    std::chrono::nanoseconds latency);

// A double as the shortest text that reads back the same, whole numbers
// with ".0" (the form JSON readers of the backend expect).
std::string format_json_number(double value);

std::optional<SnapshotMetadata> parse_snapshot_metadata(std::string_view message);

// A `Metadata` commit message holding a copy of the reason. Converting an
// unsupported version is a broken invariant.
CommitMessage into_engine_metadata(const SnapshotMetadata& metadata);

}  // namespace snapvault::metadata
