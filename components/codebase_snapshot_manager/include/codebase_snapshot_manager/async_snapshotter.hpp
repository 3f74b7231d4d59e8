// `AsyncSnapshotter`: a runtime task's handle on one codebase's worker. It
// sends a closure to the worker's command channel and awaits the closure's
// answer on a one-shot reply, without blocking a runtime thread.
//
//   auto op = snapshotter.request<int>([](snapvault::Snapshotter& s) { return 1; });
//   std::expected<int, ManagerError> r = co_await std::move(op);
//
// Requests to one worker run one after the other in send order. A request
// fails with `WorkerChannelClosed` when the worker has ended (the send
// fails) or when the closure is dropped unrun or throws on the worker (the
// reply closes without a value). A task dropped while waiting leaves its
// command queued: the worker still runs it and its answer is discarded.
//
// Copies share one sender of the channel: the worker ends once the last copy
// (and the last request under way) is gone. `weak` lets the process's worker
// registry hand the same sender to another manager without keeping the
// worker alive itself.
//
// Thread safety: copies share the channel; any thread may send. `request`
// must be awaited on a runtime thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <utility>

#include "base/oneshot.hpp"
#include "base/runtime.hpp"
#include "codebase_snapshot_manager/errors.hpp"
#include "snapvault/engine/snapshot_options.hpp"
#include "snapvault/engine/snapshot_writer.hpp"
#include "snapvault/engine/worker.hpp"

namespace codebase_snapshot_manager {

class AsyncSnapshotter {
 public:
  explicit AsyncSnapshotter(snapvault::CommandSender commands)
      : commands_(std::make_shared<const snapvault::CommandSender>(std::move(commands))) {}
  explicit AsyncSnapshotter(std::shared_ptr<const snapvault::CommandSender> commands) : commands_(std::move(commands)) {}

  std::weak_ptr<const snapvault::CommandSender> weak() const { return commands_; }

  // Runs `work` on the worker with exclusive use of its `Snapshotter`.
  template <typename T>
  base::rt::Task<std::expected<T, ManagerError>> request(std::move_only_function<T(snapvault::Snapshotter&)> work,
                                                        bool takes_snapshot = false) const {
    return send_and_await<T>(*commands_, std::move(work), takes_snapshot);
  }

  // One snapshot; with `full_scan` the worker scans the whole worktree first.
  base::rt::Task<std::expected<snapvault::SnapshotOutcome, ManagerError>> snapshot(snapvault::SnapshotOptions options,
                                                                                 bool full_scan) const {
    return snapshot_on(*commands_, std::move(options), full_scan);
  }

  // Queues changed repository-relative paths without blocking; fails only
  // when the worker has ended.
  std::expected<void, ManagerError> record_changes(std::vector<std::string> paths) const;

 private:
  // A coroutine of its own so that the task owns a copy of the sender and
  // outlives this handle.
  template <typename T>
  static base::rt::Task<std::expected<T, ManagerError>> send_and_await(
      snapvault::CommandSender commands, std::move_only_function<T(snapvault::Snapshotter&)> work,
      bool takes_snapshot) {
    auto [reply, answer] = base::rt::oneshot<T>();
    auto sent = commands.send(snapvault::SnapshotterCommand::run(
        takes_snapshot, [reply = std::move(reply), work = std::move(work)](snapvault::Snapshotter& s) mutable {
          reply.send(work(s));
        }));
    if (!sent) co_return std::unexpected(ManagerError::worker_channel_closed());
    auto op = answer.recv();
    auto got = co_await std::move(op);
    if (!got) co_return std::unexpected(ManagerError::worker_channel_closed());
    co_return std::move(*got);
  }

  static base::rt::Task<std::expected<snapvault::SnapshotOutcome, ManagerError>> snapshot_on(
      snapvault::CommandSender commands, snapvault::SnapshotOptions options, bool full_scan);

  std::shared_ptr<const snapvault::CommandSender> commands_;
};

}  // namespace codebase_snapshot_manager
