#include "codebase_snapshot_manager/async_snapshotter.hpp"

namespace codebase_snapshot_manager {

using snapvault::SnapshotOutcome;

base::rt::Task<std::expected<SnapshotOutcome, ManagerError>> AsyncSnapshotter::snapshot_on(
    snapvault::CommandSender commands, snapvault::SnapshotOptions options, bool full_scan) {
  auto op = send_and_await<snapvault::Result<SnapshotOutcome>>(
      std::move(commands),
      [options = std::move(options), full_scan](snapvault::Snapshotter& s) {
        if (full_scan) s.request_full_scan();
        return s.snapshot(options);
      },
      true);
  auto outcome = co_await std::move(op);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (!*outcome) co_return std::unexpected(ManagerError::engine(std::move(outcome->error())));
  co_return std::move(**outcome);
}

std::expected<void, ManagerError> AsyncSnapshotter::record_changes(std::vector<std::string> paths) const {
  if (!commands_->send(snapvault::SnapshotterCommand::record_changes(std::move(paths))))
    return std::unexpected(ManagerError::worker_channel_closed());
  return {};
}

}  // namespace codebase_snapshot_manager
