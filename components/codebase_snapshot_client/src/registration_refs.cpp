#include "codebase_snapshot_client/registration_refs.hpp"

namespace codebase_snapshot_client {

namespace graph = snapvault::graph;

std::expected<AdvanceResult, OperationError> mark_registered(snapvault::ShadowRepo& repo, std::string_view commit_id) {
  auto target = snapvault::Oid::parse_hex(commit_id);
  if (!target) return std::unexpected(OperationError{OperationError::InvalidObjectId{std::move(target.error())}});

  auto head = repo.read_ref_id(kHeadRef);
  if (!head) return std::unexpected(OperationError{OperationError::SnapshotEngine{std::move(head.error())}});
  if (!*head || !graph::is_first_parent_ancestor(repo, *target, **head)) return AdvanceResult::NotOnChain;

  auto registered = repo.read_ref_id(kLastRegisteredRef);
  if (!registered) return std::unexpected(OperationError{OperationError::SnapshotEngine{std::move(registered.error())}});
  if (*registered) {
    const snapvault::Oid& last = **registered;
    if (last == *target || graph::is_first_parent_ancestor(repo, *target, last)) return AdvanceResult::AlreadyAtOrPast;
    if (!graph::is_first_parent_ancestor(repo, last, *target)) return AdvanceResult::NotOnChain;
  }
  if (auto moved = repo.set_ref(kLastRegisteredRef, *target); !moved)
    return std::unexpected(OperationError{OperationError::SnapshotEngine{std::move(moved.error())}});
  return AdvanceResult::Advanced;
}

}  // namespace codebase_snapshot_client
