// Upload packs of a codebase's unregistered snapshot commits, and their
// clean-up after the upload.
//
// `generate_packfile` walks the first parents from "head" down to
// "last-registered" (the base, not included; the root commit when nothing
// is registered), at most 10000 commits, and writes one pack into the
// codebase's "staging" directory holding those commits, every tree and blob
// their root trees reach that the base's tree does not, and the ignore blobs
// their metadata names. The pack is named "pack-<id>.pack" beside its
// ".idx". No ref moves; generating twice packs the same objects again.
//
// `cleanup_packfile` deletes a pack and its index once the host is done
// with them. It only touches files directly inside "staging" whose
// extension is "pack" or "idx"; anything else is refused before a file is
// removed.
//
// Thread safety: both run on the codebase's worker thread, which owns the
// `ShadowRepo`.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "codebase_snapshot_manager/errors.hpp"
#include "snapvault/metadata/snapshot_metadata.hpp"
#include "snapvault/oid.hpp"
#include "snapvault/storage/shadow_repo.hpp"

namespace codebase_snapshot_client {

using codebase_snapshot_manager::OperationError;

struct PackfileCommit {
  snapvault::Oid commit_hash;
  snapvault::Oid tree_hash;
  // None when the message carries no metadata block or cannot be read.
  std::optional<snapvault::metadata::SnapshotMetadata> metadata;
};

struct GeneratedPackfile {
  std::filesystem::path path;  // the ".pack" file
  std::array<std::uint8_t, 32> content_sha256{};
  std::uint64_t size_bytes = 0;
  snapvault::Oid pack_id;
  std::vector<PackfileCommit> commits;  // oldest first
  snapvault::Oid tip_commit;
  std::optional<snapvault::Oid> base_commit;
};

// "staging" inside the codebase's directory of the store.
std::filesystem::path staging_dir(const std::filesystem::path& codebase_dir);

// None when there is nothing to send.
std::expected<std::optional<GeneratedPackfile>, OperationError> generate_packfile(
    snapvault::ShadowRepo& repo, const std::filesystem::path& staging);

// Deletes the ".pack" then the ".idx" of the pair `path` names (either one);
// files already gone are fine, and so is a parent directory that does not
// exist. Failures are `OperationError::Io`.
std::expected<void, OperationError> cleanup_packfile(const std::filesystem::path& staging, std::string_view path);

}  // namespace codebase_snapshot_client
