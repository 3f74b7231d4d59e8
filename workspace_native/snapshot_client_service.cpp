#include "snapshot_client_service.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <utility>

#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/error.hpp"

namespace workspace_native::snapshot {

namespace {

using codebase_snapshot_manager::ManagerError;

constexpr std::string_view kManagerTarget = "codebase_snapshot::manager";

base::rt::Runtime& current_runtime() {
  auto* rt = base::rt::Runtime::current();
  if (rt == nullptr) base::panic("Panic in async function");
  return *rt;
}

}  // namespace

// g++ 12 reports the coroutine frames below as freed by a mismatched
// operator delete; asio allocates and frees them with its own pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

Body<std::monostate> add_codebase(State state, std::string codebase_uuid, std::string path, std::uint8_t kind) {
  if (!client::is_known_codebase_kind(kind)) co_return std::unexpected(fmt::format("unknown codebase kind: {}", kind));
  auto op = state->manager->add_codebase({std::move(codebase_uuid), std::move(path), kind});
  auto added = co_await std::move(op);
  if (!added) co_return std::unexpected(added.error().message());
  co_return std::monostate{};
}

Body<std::monostate> remove_codebase(State state, std::string codebase_uuid) {
  state->manager->remove_codebase(codebase_uuid);
  co_return std::monostate{};
}

Body<std::monostate> cleanup_packfile(State state, std::string codebase_uuid, std::string path) {
  auto op = client::cleanup_packfile(*state->manager, std::move(codebase_uuid), std::move(path));
  auto cleaned = co_await std::move(op);
  if (!cleaned) co_return std::unexpected(cleaned.error().message());
  co_return std::monostate{};
}

Body<std::monostate> close(State state) {
  state->manager->close();
  auto op = snapshot_trace::shut_down_snapshot_tracing(current_runtime(), state->tracer_provider, state->auth_token);
  auto shut = co_await std::move(op);
  if (!shut) co_return std::unexpected(std::move(shut.error()));
  co_return std::monostate{};
}

Body<CommitIds> commit(State state, std::string codebase_uuid, std::string message) {
  auto op = state->manager->snapshot(std::move(codebase_uuid), std::move(message));
  auto ids = co_await std::move(op);
  if (!ids) co_return std::unexpected("Failed to commit: " + ids.error().message());
  co_return CommitIds{ids->commit_id.hex(), ids->tree_id.hex()};
}

// The steps of one `commitAll`: the first failure, or the last success,
// answers the call; later answers find the reply used up.
struct CommitAllRun {
  std::mutex mutex;
  std::optional<base::rt::OneshotSender<std::expected<std::vector<CommitIds>, std::string>>> reply;
  std::vector<std::optional<CommitIds>> ids;
  std::size_t pending = 0;

  void finish(std::size_t step, std::expected<CommitIds, std::string> outcome) {
    std::lock_guard lock(mutex);
    if (!reply) return;
    if (!outcome) {
      reply->send(std::unexpected(std::move(outcome.error())));
      reply.reset();
      return;
    }
    ids[step] = std::move(*outcome);
    if (--pending != 0) return;
    std::vector<CommitIds> all;
    for (auto& one : ids) all.push_back(std::move(*one));
    reply->send(std::move(all));
    reply.reset();
  }
};

Body<std::vector<CommitIds>> commit_all(State state, std::string message) {
  auto uuids = state->manager->codebase_uuids();
  if (uuids.empty()) co_return std::vector<CommitIds>{};
  // Every snapshot is requested at once; their workers run side by side.
  auto [reply, answer] = base::rt::oneshot<std::expected<std::vector<CommitIds>, std::string>>();
  auto run = std::make_shared<CommitAllRun>();
  run->reply.emplace(std::move(reply));
  run->ids.resize(uuids.size());
  run->pending = uuids.size();
  auto& rt = current_runtime();
  for (std::size_t step = 0; step < uuids.size(); ++step) {
    rt.spawn([state, run, step, uuid = std::move(uuids[step]), message]() -> base::rt::Task<void> {
      auto op = commit(state, uuid, message);
      run->finish(step, co_await std::move(op));
    });
  }
  auto op = answer.recv();
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected("Failed to commit: " + done.error().message());
  co_return std::move(*done);
}

Body<std::optional<client::GeneratedPackfile>> generate_packfile(State state, std::string codebase_uuid) {
  auto op = client::generate_packfile(*state->manager, std::move(codebase_uuid));
  auto generated = co_await std::move(op);
  if (!generated) co_return std::unexpected(generated.error().message());
  co_return std::move(*generated);
}

Body<GeneratePackfileOutcome> generate_packfile_v2(State state, std::string codebase_uuid) {
  auto op = client::generate_packfile(*state->manager, std::move(codebase_uuid));
  auto generated = co_await std::move(op);
  GeneratePackfileOutcome out;
  if (!generated) {
    out.status = client::packfile_failure_status(generated.error());
    out.message = generated.error().message();
  } else if (*generated) {
    out.status = client::GeneratePackfileStatus::Ready;
    out.packfile = std::move(**generated);
  } else {
    out.status = client::GeneratePackfileStatus::NoWork;
  }
  co_return out;
}

Body<client::AdvanceResult> mark_registered(State state, std::string codebase_uuid, std::string commit_id) {
  auto op = client::mark_registered(*state->manager, std::move(codebase_uuid), std::move(commit_id));
  auto moved = co_await std::move(op);
  if (!moved) co_return std::unexpected(moved.error().message());
  co_return *moved;
}

Body<ApplyCodebaseSpecsOutcome> apply_codebase_specs(State state, std::vector<client::CodebaseSpec> specs) {
  auto resolving = current_runtime().spawn_blocking(
      [specs = std::move(specs)] { return client::resolve_codebase_specs(specs); });
  auto op = resolving.join();
  auto resolved = co_await std::move(op);
  if (!resolved) co_return std::unexpected("Failed to resolve codebases: " + resolved.error().message());

  std::set<std::string> wanted;
  for (const auto& accepted : resolved->accepted)
    if (!wanted.insert(accepted.spec.codebase_uuid).second)
      co_return std::unexpected(
          ManagerError{ManagerError::DuplicateCodebase{accepted.spec.codebase_uuid}}.message());

  ApplyCodebaseSpecsOutcome out;
  out.rejected = std::move(resolved->rejected);
  for (auto& accepted : resolved->accepted) {
    auto adding = state->manager->add_codebase(
        {accepted.spec.codebase_uuid, accepted.spec.path, static_cast<std::uint32_t>(accepted.resolved_kind)});
    auto added = co_await std::move(adding);
    if (added) {
      out.tracked.push_back(std::move(accepted.spec));
      continue;
    }
    LOG_WARN(kManagerTarget, "Failed to start codebase snapshotter", {"codebase_uuid", accepted.spec.codebase_uuid},
             {"path", accepted.spec.path}, {"error", added.error().message()});
    out.rejected.push_back({std::move(accepted.spec), client::CodebaseRejectionReason::SnapshotterStartFailed});
  }
  for (const std::string& uuid : state->manager->codebase_uuids())
    if (!wanted.contains(uuid)) state->manager->remove_codebase(uuid);
  co_return out;
}

#pragma GCC diagnostic pop

}  // namespace workspace_native::snapshot
