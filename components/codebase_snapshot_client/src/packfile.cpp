#include "codebase_snapshot_client/packfile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "codebase_snapshot_client/registration_refs.hpp"
#include "codebase_snapshot_manager/commit_metadata.hpp"
#include "snapvault/storage/upload_pack.hpp"

namespace codebase_snapshot_client {

namespace fs = std::filesystem;
namespace graph = snapvault::graph;
using snapvault::Oid;
using snapvault::OidHash;

namespace {

std::unexpected<OperationError> engine_error(snapvault::SnapshotError error) {
  return std::unexpected(OperationError{OperationError::SnapshotEngine{std::move(error)}});
}

std::unexpected<OperationError> corrupt_state(std::string detail) {
  return std::unexpected(OperationError{OperationError::CorruptState{std::move(detail)}});
}

// The unregistered commits, newest first: from `head` down to `base`
// (excluded), or to the root commit without a base.
std::expected<std::vector<Oid>, OperationError> unregistered_commits(snapvault::ShadowRepo& repo, const Oid& head,
                                                                     const std::optional<Oid>& base) {
  std::vector<Oid> commits;
  Oid current = head;
  while (!(base && current == *base)) {
    if (commits.size() == kChainWalkLimit)
      return std::unexpected(OperationError{OperationError::ChainWalkDepthExceeded{kChainWalkLimit + 1, kChainWalkLimit}});
    commits.push_back(current);
    auto parent = graph::first_parent(repo, current);
    if (!parent) {
      if (base)
        return corrupt_state(fmt::format("base commit {} not found on first-parent chain of {}", base->hex(), head.hex()));
      break;
    }
    current = *parent;
  }
  return commits;
}

}  // namespace

fs::path staging_dir(const fs::path& codebase_dir) { return codebase_dir / "staging"; }

std::expected<std::optional<GeneratedPackfile>, OperationError> generate_packfile(snapvault::ShadowRepo& repo,
                                                                                   const fs::path& staging) {
  auto head = repo.read_ref_id(kHeadRef);
  if (!head) return engine_error(std::move(head.error()));
  if (!*head) return std::nullopt;
  auto base = repo.read_ref_id(kLastRegisteredRef);
  if (!base) return engine_error(std::move(base.error()));

  auto commits = unregistered_commits(repo, **head, *base);
  if (!commits) return std::unexpected(std::move(commits.error()));
  if (commits->empty()) return std::nullopt;
  std::reverse(commits->begin(), commits->end());

  // What the backend already has: everything the registered tree reaches.
  std::unordered_set<Oid, OidHash> known;
  if (*base) {
    if (auto base_tree = graph::try_commit_tree_id(repo, **base)) known = graph::collect_reachable_objects(repo, {*base_tree});
  }

  // Every commit's tree is read once, before anything is written: a commit
  // without one fails here rather than after a pack nobody learns of.
  std::unordered_set<Oid, OidHash> upload;
  std::vector<Oid> roots;
  roots.reserve(commits->size());
  for (const Oid& commit : *commits) {
    upload.insert(commit);
    auto tree = graph::commit_tree_id(repo, commit);
    if (!tree) return corrupt_state(fmt::format("Cannot read tree hash for commit {}", commit.hex()));
    roots.push_back(*tree);
  }
  for (const Oid& id : graph::collect_reachable_objects(repo, roots))
    if (!known.contains(id)) upload.insert(id);
  std::vector<std::optional<snapvault::metadata::SnapshotMetadata>> metadata;
  metadata.reserve(commits->size());
  for (const Oid& commit : *commits) {
    metadata.push_back(codebase_snapshot_manager::read_commit_metadata(repo, commit));
    const auto* v1 = metadata.back() ? std::get_if<snapvault::metadata::SnapshotMetadataV1>(&*metadata.back()) : nullptr;
    if (v1 && v1->ignore_blob_id && !known.contains(*v1->ignore_blob_id)) upload.insert(*v1->ignore_blob_id);
  }

  auto written = graph::write_upload_pack(repo, staging, std::move(upload));
  if (!written) return std::unexpected(OperationError{OperationError::PackBuild{std::move(written.error())}});
  if (!written->pack) return std::nullopt;

  GeneratedPackfile result;
  result.path = written->pack->pack_path;
  result.content_sha256 = written->pack->sha256;
  result.size_bytes = written->pack->size;
  result.pack_id = written->pack->pack_id;
  result.tip_commit = commits->back();
  result.base_commit = *base;
  result.commits.reserve(commits->size());
  for (std::size_t i = 0; i < commits->size(); ++i) result.commits.push_back({(*commits)[i], roots[i], std::move(metadata[i])});
  return result;
}

}  // namespace codebase_snapshot_client
