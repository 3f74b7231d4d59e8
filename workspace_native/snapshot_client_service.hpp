// The native state of a `CodebaseSnapshotClient` and the bodies of its
// asynchronous methods. Bodies take plain values and give plain results or
// an error text; they never touch JavaScript values.
//
// Thread safety: the state is shared by the JavaScript object and every body
// still running; its parts are safe to use from any thread (the manager,
// the swap cell of the token, the provider slot's mutex).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "codebase_snapshot_client/codebase_operations.hpp"
#include "codebase_snapshot_client/codebase_resolution.hpp"
#include "codebase_snapshot_manager/manager.hpp"
#include "snapshot_trace/snapshot_trace.hpp"

namespace workspace_native::snapshot {

namespace client = codebase_snapshot_client;

struct SnapshotClientState {
  std::shared_ptr<codebase_snapshot_manager::CodebaseSnapshotManager> manager;
  snapshot_trace::TracerProviderSlot tracer_provider;
  std::shared_ptr<snapshot_trace::TokenCell> auth_token;  // null without trace export
};

using State = std::shared_ptr<SnapshotClientState>;
template <typename T>
using Body = base::rt::Task<std::expected<T, std::string>>;

struct CommitIds {
  std::string commit_id;
  std::string tree_id;
};

struct GeneratePackfileOutcome {
  client::GeneratePackfileStatus status{};
  std::optional<client::GeneratedPackfile> packfile;
  std::optional<std::string> message;
};

struct ApplyCodebaseSpecsOutcome {
  std::vector<client::CodebaseSpec> tracked;
  std::vector<client::RejectedCodebase> rejected;
};

Body<std::monostate> add_codebase(State state, std::string codebase_uuid, std::string path, std::uint8_t kind);
Body<std::monostate> remove_codebase(State state, std::string codebase_uuid);
Body<std::monostate> cleanup_packfile(State state, std::string codebase_uuid, std::string path);
Body<std::monostate> close(State state);
Body<CommitIds> commit(State state, std::string codebase_uuid, std::string message);
Body<std::vector<CommitIds>> commit_all(State state, std::string message);
Body<std::optional<client::GeneratedPackfile>> generate_packfile(State state, std::string codebase_uuid);
Body<GeneratePackfileOutcome> generate_packfile_v2(State state, std::string codebase_uuid);
Body<client::AdvanceResult> mark_registered(State state, std::string codebase_uuid, std::string commit_id);
Body<ApplyCodebaseSpecsOutcome> apply_codebase_specs(State state, std::vector<client::CodebaseSpec> specs);

}  // namespace workspace_native::snapshot
