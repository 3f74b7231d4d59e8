#include "snapvault/engine/worker.hpp"

#include <optional>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "snapvault/engine/coordinator.hpp"

namespace snapvault {

void run_snapshotter_worker(SnapshotterWorkerStart start) noexcept {
  std::optional<base::log::DefaultGuard> dispatcher;
  try {
    if (start.log_dispatcher) dispatcher.emplace(std::move(start.log_dispatcher));
    const auto started = std::chrono::steady_clock::now();
    auto snapshotter = Snapshotter::create(start.root_path, std::move(start.config), started);
    if (!snapshotter) {
      start.startup_reply.send(std::unexpected(snapshotter.error()));
      return;
    }
    if (auto up = (*snapshotter)->startup(start.startup_options); !up) {
      start.startup_reply.send(std::unexpected(up.error()));
      return;
    }
    start.startup_reply.send((*snapshotter)->root());
    Coordinator::run(**snapshotter, std::move(start.commands));
  } catch (const std::exception& e) {
    // A broken invariant ends this codebase's worker, never the editor.
    LOG_ERROR("snapvault::engine::snapshotter", std::string("Snapshotter worker panicked: ") + e.what());
  } catch (...) {
    LOG_ERROR("snapvault::engine::snapshotter", "Snapshotter worker panicked: unknown panic");
  }
}

Result<void> spawn_snapshotter_worker(SnapshotterWorkerStart start) {
  auto shared = std::make_shared<SnapshotterWorkerStart>(std::move(start));
  auto spawned = base::spawn_thread(std::string(kWorkerThreadName),
                                    [shared] { run_snapshotter_worker(std::move(*shared)); });
  if (!spawned)
    return std::unexpected(RuntimeError{RuntimeError::Kind::SpawnFailed, {}, BoxedError::from_text(spawned.error())});
  spawned->detach();
  return {};
}

}  // namespace snapvault
