#include "codebase_snapshot_client/codebase_operations.hpp"

#include <utility>

namespace codebase_snapshot_client {

namespace {

using codebase_snapshot_manager::AsyncSnapshotter;

// The worker handle of a live codebase.
std::expected<AsyncSnapshotter, ManagerError> find_codebase(const CodebaseSnapshotManager& manager,
                                                            const std::string& codebase_uuid) {
  const auto map = manager.codebases();
  auto entry = map->find(codebase_uuid);
  if (entry == map->end() || entry->second.worker_ended())
    return std::unexpected(ManagerError::codebase_not_found(codebase_uuid));
  return entry->second.snapshotter;
}

// Runs `work` on the codebase's worker; its own failure becomes `Operation`.
template <typename T, typename Work>
base::rt::Task<std::expected<T, ManagerError>> on_worker(std::expected<AsyncSnapshotter, ManagerError> worker,
                                                         Work work) {
  if (!worker) co_return std::unexpected(std::move(worker.error()));
  using Answer = std::expected<T, OperationError>;
  auto op = worker->template request<Answer>(std::move(work));
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!*answer) co_return std::unexpected(ManagerError{ManagerError::Operation{std::move(answer->error())}});
  if constexpr (std::is_void_v<T>) co_return std::expected<void, ManagerError>{};
  else co_return std::move(**answer);
}

}  // namespace

base::rt::Task<std::expected<AdvanceResult, ManagerError>> mark_registered(const CodebaseSnapshotManager& manager,
                                                                          std::string codebase_uuid,
                                                                          std::string commit_id) {
  return on_worker<AdvanceResult>(find_codebase(manager, codebase_uuid),
                                  [commit_id = std::move(commit_id)](snapvault::Snapshotter& s) {
                                    return codebase_snapshot_client::mark_registered(s.repo(), commit_id);
                                  });
}

base::rt::Task<std::expected<std::optional<GeneratedPackfile>, ManagerError>> generate_packfile(
    const CodebaseSnapshotManager& manager, std::string codebase_uuid) {
  return on_worker<std::optional<GeneratedPackfile>>(find_codebase(manager, codebase_uuid), [](snapvault::Snapshotter& s) {
    return codebase_snapshot_client::generate_packfile(s.repo(), staging_dir(s.codebase_dir()));
  });
}

base::rt::Task<std::expected<void, ManagerError>> cleanup_packfile(const CodebaseSnapshotManager& manager,
                                                                   std::string codebase_uuid, std::string path) {
  return on_worker<void>(find_codebase(manager, codebase_uuid), [path = std::move(path)](snapvault::Snapshotter& s) {
    return codebase_snapshot_client::cleanup_packfile(staging_dir(s.codebase_dir()), path);
  });
}

GeneratePackfileStatus packfile_failure_status(const ManagerError& error) {
  using Op = codebase_snapshot_manager::OperationError;
  if (error.get<ManagerError::CodebaseNotFound>()) return GeneratePackfileStatus::Corrupt;
  const auto* operation = error.get<ManagerError::Operation>();
  if (operation == nullptr) return GeneratePackfileStatus::IoError;
  const auto& value = operation->error.value;
  if (std::holds_alternative<Op::ChainWalkDepthExceeded>(value)) return GeneratePackfileStatus::TooManyPending;
  if (std::holds_alternative<Op::InvalidObjectId>(value) || std::holds_alternative<Op::CorruptState>(value) ||
      std::holds_alternative<Op::SnapshotEngine>(value))
    return GeneratePackfileStatus::Corrupt;
  return GeneratePackfileStatus::IoError;
}

}  // namespace codebase_snapshot_client
