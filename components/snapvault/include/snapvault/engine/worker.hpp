// The snapshotter worker: one "snapvault-worker" thread per registered
// codebase, the only thread that ever touches its `Snapshotter`.
//
// How to drive one (what a manager owning several workers needs):
//
//   auto [commands, receiver] = base::chan::unbounded<SnapshotterCommand>();
//   auto [reply, started] = base::rt::oneshot<StartupOutcome>();
//   spawn_snapshotter_worker({dispatcher, receiver, path, config, options, std::move(reply)});
//   co_await started.recv()      // the worktree root, or the SnapshotError
//   commands.send(SnapshotterCommand::run(true, [reply](Snapshotter& s) { reply.send(s.snapshot(o)); }));
//   commands.send(SnapshotterCommand::record_changes({"src/a.c"}));
//   // dropping every sender stops the worker
//
// The worker builds the `Snapshotter` (store layout, shared root, shadow
// repository, secondary index, ignore rules), runs its start-up, answers the
// start-up reply exactly once, then serves commands in the coordinator loop
// (coordinator.hpp) until the command channel closes or a `Run` closure
// throws, and finally drops the `Snapshotter` (which flushes the shadow
// repository's in-memory objects). Commands sent before start-up ends wait
// in the channel. A `Run` closure answers its own caller; if it is never run
// (the worker ended), dropping it closes the caller's reply.
//
// Thread safety: the command sender may be cloned and used from any thread;
// nothing else is shared with the worker. No exception leaves the thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/log_dispatch.hpp"
#include "base/oneshot.hpp"
#include "snapvault/engine/snapshot_options.hpp"
#include "snapvault/engine/snapshotter.hpp"
#include "snapvault/engine/snapshotter_config.hpp"
#include "snapvault/error.hpp"

namespace snapvault {

inline constexpr std::string_view kWorkerThreadName = "snapvault-worker";

struct SnapshotterCommand {
  // Runs with exclusive use of the `Snapshotter`; `takes_snapshot` marks
  // snapshot requests (a scan running meanwhile is then outdated).
  struct Run {
    bool takes_snapshot = false;
    std::move_only_function<void(Snapshotter&)> closure;
  };
  // Repository-relative paths that changed.
  struct RecordChanges {
    std::vector<std::string> paths;
  };
  std::variant<Run, RecordChanges> value;

  static SnapshotterCommand run(bool takes_snapshot, std::move_only_function<void(Snapshotter&)> closure) {
    return {Run{takes_snapshot, std::move(closure)}};
  }
  static SnapshotterCommand record_changes(std::vector<std::string> paths) { return {RecordChanges{std::move(paths)}}; }
};

using CommandSender = base::chan::Sender<SnapshotterCommand>;
using CommandReceiver = base::chan::Receiver<SnapshotterCommand>;

// The worktree root on success.
using StartupOutcome = Result<std::filesystem::path>;

struct SnapshotterWorkerStart {
  std::shared_ptr<base::log::Dispatcher> log_dispatcher;  // may be null
  CommandReceiver commands;
  std::filesystem::path root_path;  // as registered
  SnapshotterConfig config;
  SnapshotOptions startup_options;
  base::rt::OneshotSender<StartupOutcome> startup_reply;
};

// The thread body. Every outcome goes to the start-up reply or the log.
void run_snapshotter_worker(SnapshotterWorkerStart start) noexcept;

// Starts the body on a detached "snapvault-worker" thread; fails (and drops
// `start`, closing its reply) only when the thread cannot be created.
Result<void> spawn_snapshotter_worker(SnapshotterWorkerStart start);

}  // namespace snapvault
