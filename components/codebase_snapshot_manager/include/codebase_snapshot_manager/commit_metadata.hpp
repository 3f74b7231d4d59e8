// Reading a snapshot commit's metadata block back from the shadow repository
// (packfile generation reports each packed commit's reason and latency).
//
// Thread safety: uses the repository, which belongs to the codebase's
// worker thread; call it there.
#pragma once

#include <optional>

#include "snapvault/metadata/snapshot_metadata.hpp"
#include "snapvault/oid.hpp"
#include "snapvault/storage/shadow_repo.hpp"

namespace codebase_snapshot_manager {

// None for a missing object, a read error, a non-commit, a message that is
// not UTF-8 or one without a metadata block.
std::optional<snapvault::metadata::SnapshotMetadata> read_commit_metadata(snapvault::ShadowRepo& repo,
                                                                         const snapvault::Oid& commit_id);

}  // namespace codebase_snapshot_manager
