// What a codebase's kind means to its snapshots: the kinds 6 to 11 bring
// built-in ignore rules of their own; every other kind uses only the
// repository's ignore files.
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>

#include "snapvault/ignore/walk.hpp"

namespace codebase_snapshot_manager {

// Kinds 6 to 11: their rule text's lines in order (blank and comment lines
// kept), with the git ignore files honoured for kind 10 only. Other kinds: no
// extra patterns, git ignore files honoured.
snapvault::SnapshotIgnoreConfig ignore_config_for_kind(std::uint32_t kind);

}  // namespace codebase_snapshot_manager
