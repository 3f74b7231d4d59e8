// Which of the editor's codebase entries can be registered, and as what.
//
// `resolve_codebase_specs` checks each entry in turn: its kind and
// environment codes, its path (which must be a directory, followed through
// links), then what the directory holds. For the plain kinds (0, 1, 3, 5) a
// ".git" that git opens as a main worktree's git directory gives the
// resolved kind 1, a linked worktree's 3; without one the directory is an
// unversioned codebase (5) and is accepted only while the files the
// snapshot would hold (its ignore rules applied, links counted by the length
// of their target text) add up to at most 128 MiB. Kinds 6 to 9 are taken as
// they are; 10 and 11 are refused. Every entry ends either accepted or
// rejected with one reason; a check that cannot decide because of an I/O
// error logs "Failed to inspect codebase" and refuses the entry with
// `InspectionFailed`.
//
// Thread safety: pure functions over the file system; they block, so run
// them off the JavaScript thread and off the runtime's workers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "snapvault/io_error.hpp"

namespace codebase_snapshot_client {

inline constexpr std::string_view kSnapshotLogTarget = "workspace_native::snapshot";

// The largest unversioned codebase accepted, in bytes.
inline constexpr std::uint64_t kMaxUnversionedCodebaseBytes = 134217728;

enum class CodebaseRejectionReason : std::uint8_t {
  UnknownKind,
  UnknownEnvironment,
  UnsupportedKind,
  NotFound,
  NotDirectory,
  TooLarge,
  InspectionFailed,
  SnapshotterStartFailed,
};

struct CodebaseSpec {
  std::string codebase_uuid;
  std::string path;
  std::uint8_t kind = 0;
  std::optional<std::uint8_t> environment;
};

struct AcceptedCodebase {
  CodebaseSpec spec;  // as the caller sent it
  std::uint8_t environment = 0;
  std::uint8_t resolved_kind = 0;
};

struct RejectedCodebase {
  CodebaseSpec spec;
  CodebaseRejectionReason reason{};
};

// Both in input order.
struct ResolvedCodebases {
  std::vector<AcceptedCodebase> accepted;
  std::vector<RejectedCodebase> rejected;
};

// 0, 1, 3 and 5 to 11.
bool is_known_codebase_kind(std::uint8_t kind);

ResolvedCodebases resolve_codebase_specs(const std::vector<CodebaseSpec>& specs);

// Warns that the codebase at `path` (as its entry names it) could not be
// inspected, with the error's text.
void log_inspection_failure(std::string_view path, snapvault::IoError error);

}  // namespace codebase_snapshot_client
