#include "snapshot_client_convert.hpp"

#include "base/hex.hpp"
#include "base/path.hpp"
#include "napi_bridge/fields.hpp"
#include "napi_bridge/frame.hpp"

namespace workspace_native::snapshot {

namespace {

using napi_bridge::missing_field;
using napi_bridge::NativeError;
using napi_bridge::on_field;
using napi_bridge::read_field;
using napi_bridge::read_required_string_field;
using napi_bridge::Outcome;

constexpr std::string_view kOptionsType = "CodebaseSnapshotClientOptions";
constexpr std::string_view kOtlpType = "OtlpConfig";
constexpr std::string_view kChangeType = "SnapshotFileChange";
constexpr std::string_view kSpecType = "NapiCodebaseSpec";

Outcome<bool> required_bool(napi_env env, napi_value object, std::string_view type, std::string_view field) {
  auto v = read_field(env, object, field);
  if (!v) return std::unexpected(on_field(v.error(), type, field));
  if (!v->has_value()) return std::unexpected(missing_field(field));
  auto flag = napi_bridge::to_bool(env, **v);
  if (!flag) return std::unexpected(on_field(flag.error(), type, field));
  return *flag;
}

Outcome<snapshot_trace::OtlpConfig> otlp_config_from_js(napi_env env, napi_value value) {
  if (auto object = napi_bridge::to_object(env, value); !object) return std::unexpected(object.error());
  snapshot_trace::OtlpConfig config;
  auto endpoint = read_required_string_field(env, value, kOtlpType, "tracesEndpoint");
  if (!endpoint) return std::unexpected(endpoint.error());
  config.traces_endpoint = std::move(*endpoint);
  auto privacy = required_bool(env, value, kOtlpType, "privacyMode");
  if (!privacy) return std::unexpected(privacy.error());
  config.privacy_mode = *privacy;
  return config;
}

std::string hex_of(const snapvault::Oid& id) { return id.hex(); }

Napi::Value metadata_to_js(Napi::Env env, const std::optional<snapvault::metadata::SnapshotMetadata>& metadata) {
  if (!metadata) return env.Null();
  using snapvault::metadata::SnapshotMetadataV1;
  using snapvault::metadata::UnsupportedMetadata;
  auto object = Napi::Object::New(env);
  auto reason = Napi::Object::New(env);
  if (const auto* v1 = std::get_if<SnapshotMetadataV1>(&*metadata)) {
    object.Set("v", Napi::Number::New(env, 1));
    reason.Set("type", Napi::String::New(env, std::string(snapvault::metadata::reason_type_name(v1->reason.kind))));
    const bool agent = v1->reason.kind == snapvault::metadata::SnapshotReason::Kind::AgentRequestStart ||
                       v1->reason.kind == snapvault::metadata::SnapshotReason::Kind::AgentRequestEnd;
    if (agent) reason.Set("requestId", Napi::String::New(env, v1->reason.request_id));
  } else {
    object.Set("v", Napi::Number::New(env, std::get<UnsupportedMetadata>(*metadata).version));
    reason.Set("type", Napi::String::New(env, "MANUAL"));
  }
  object.Set("reason", reason);
  return object;
}

const char* rejection_name(client::CodebaseRejectionReason reason) {
  using enum client::CodebaseRejectionReason;
  switch (reason) {
    case UnknownKind: return "UnknownKind";
    case UnknownEnvironment: return "UnknownEnvironment";
    case UnsupportedKind: return "UnsupportedKind";
    case NotFound: return "NotFound";
    case NotDirectory: return "NotDirectory";
    case TooLarge: return "TooLarge";
    case InspectionFailed: return "InspectionFailed";
    case SnapshotterStartFailed: return "SnapshotterStartFailed";
  }
  return "InspectionFailed";
}

const char* status_name(client::GeneratePackfileStatus status) {
  using enum client::GeneratePackfileStatus;
  switch (status) {
    case Ready: return "Ready";
    case NoWork: return "NoWork";
    case TooManyPending: return "TooManyPending";
    case Corrupt: return "Corrupt";
    case IoError: return "IoError";
  }
  return "IoError";
}

// { codebaseUuid, path, kind, environment? }, in that key order.
Napi::Value spec_to_js(Napi::Env env, const client::CodebaseSpec& spec) {
  auto object = Napi::Object::New(env);
  object.Set("codebaseUuid", Napi::String::New(env, spec.codebase_uuid));
  object.Set("path", Napi::String::New(env, spec.path));
  object.Set("kind", Napi::Number::New(env, spec.kind));
  if (spec.environment) object.Set("environment", Napi::Number::New(env, *spec.environment));
  return object;
}

// The codes pass through unchanged; resolution judges them.
Outcome<client::CodebaseSpec> spec_from_js(napi_env env, napi_value value) {
  client::CodebaseSpec spec;
  auto uuid = read_required_string_field(env, value, kSpecType, "codebaseUuid");
  if (!uuid) return std::unexpected(uuid.error());
  spec.codebase_uuid = std::move(*uuid);
  auto path = read_required_string_field(env, value, kSpecType, "path");
  if (!path) return std::unexpected(path.error());
  spec.path = std::move(*path);
  auto kind = read_field(env, value, "kind");
  if (!kind) return std::unexpected(on_field(kind.error(), kSpecType, "kind"));
  if (!kind->has_value()) return std::unexpected(missing_field("kind"));
  auto kind_code = napi_bridge::to_u8(env, **kind);
  if (!kind_code) return std::unexpected(on_field(kind_code.error(), kSpecType, "kind"));
  spec.kind = *kind_code;
  auto environment = napi_bridge::read_optional_u8_field(env, value, "environment");
  if (!environment) return std::unexpected(on_field(environment.error(), kSpecType, "environment"));
  spec.environment = *environment;
  return spec;
}

}  // namespace

Outcome<ClientOptions> client_options_from_js(napi_env env, napi_value value) {
  ClientOptions options;
  auto base_dir = read_required_string_field(env, value, kOptionsType, "snapshotsBaseDir");
  if (!base_dir) return std::unexpected(base_dir.error());
  options.snapshots_base_dir = std::move(*base_dir);

  auto otlp = read_field(env, value, "otlpConfig");
  if (!otlp) return std::unexpected(on_field(otlp.error(), kOptionsType, "otlpConfig"));
  if (otlp->has_value()) {
    auto config = otlp_config_from_js(env, **otlp);
    if (!config) return std::unexpected(on_field(config.error(), kOptionsType, "otlpConfig"));
    options.otlp_config = std::move(*config);
  }

  auto watcher = read_field(env, value, "enableFileWatcher");
  if (!watcher) return std::unexpected(on_field(watcher.error(), kOptionsType, "enableFileWatcher"));
  if (watcher->has_value()) {
    auto flag = napi_bridge::to_bool(env, **watcher);
    if (!flag) return std::unexpected(on_field(flag.error(), kOptionsType, "enableFileWatcher"));
    options.enable_file_watcher = *flag;
  }
  return options;
}

Outcome<std::vector<std::string>> changed_paths_from_js(napi_env env, napi_value value) {
  return napi_bridge::to_list(env, value, [](napi_env e, napi_value change) -> Outcome<std::string> {
    auto path = read_required_string_field(e, change, kChangeType, "path");
    if (!path) return std::unexpected(path.error());
    auto kind = read_field(e, change, "kind");
    if (!kind) return std::unexpected(on_field(kind.error(), kChangeType, "kind"));
    if (kind->has_value()) {
      if (auto text = napi_bridge::to_string_value(e, **kind); !text)
        return std::unexpected(on_field(text.error(), kChangeType, "kind"));
    }
    return path;
  });
}

Outcome<void> check_packfile_options(napi_env env, napi_value value) {
  if (value == nullptr || napi_bridge::is_nullish(env, value)) return {};
  auto max_commits = read_field(env, value, "maxCommits");
  if (!max_commits) return std::unexpected(on_field(max_commits.error(), "PackfileOptions", "maxCommits"));
  if (max_commits->has_value()) {
    if (auto n = napi_bridge::to_u32(env, **max_commits); !n)
      return std::unexpected(on_field(n.error(), "PackfileOptions", "maxCommits"));
  }
  return {};
}

Outcome<std::vector<client::CodebaseSpec>> codebase_specs_from_js(napi_env env, napi_value value) {
  return napi_bridge::to_list(env, value, &spec_from_js);
}

Napi::Value commit_ids_to_js(Napi::Env env, const CommitIds& ids) {
  auto object = Napi::Object::New(env);
  object.Set("commitId", Napi::String::New(env, ids.commit_id));
  object.Set("treeId", Napi::String::New(env, ids.tree_id));
  return object;
}

Napi::Value commit_ids_list_to_js(Napi::Env env, const std::vector<CommitIds>& list) {
  auto array = Napi::Array::New(env, list.size());
  for (std::size_t i = 0; i < list.size(); ++i) array.Set(static_cast<std::uint32_t>(i), commit_ids_to_js(env, list[i]));
  return array;
}

Napi::Value pack_info_to_js(Napi::Env env, const std::optional<client::GeneratedPackfile>& pack) {
  if (!pack) return env.Null();
  auto object = Napi::Object::New(env);
  object.Set("packId", Napi::String::New(env, hex_of(pack->pack_id)));
  object.Set("contentSha256", Napi::String::New(env, base::to_hex(pack->content_sha256)));
  object.Set("path", Napi::String::New(env, base::path::display(pack->path.native())));
  object.Set("sizeBytes", Napi::Number::New(env, static_cast<double>(static_cast<std::int64_t>(pack->size_bytes))));
  if (pack->base_commit) object.Set("baseCommit", Napi::String::New(env, hex_of(*pack->base_commit)));
  object.Set("tipCommit", Napi::String::New(env, hex_of(pack->tip_commit)));
  auto commits = Napi::Array::New(env, pack->commits.size());
  for (std::size_t i = 0; i < pack->commits.size(); ++i) {
    const auto& c = pack->commits[i];
    auto commit = Napi::Object::New(env);
    commit.Set("commitHash", Napi::String::New(env, hex_of(c.commit_hash)));
    commit.Set("treeHash", Napi::String::New(env, hex_of(c.tree_hash)));
    commit.Set("metadata", metadata_to_js(env, c.metadata));
    commits.Set(static_cast<std::uint32_t>(i), commit);
  }
  object.Set("commits", commits);
  return object;
}

Napi::Value generate_packfile_result_to_js(Napi::Env env, const GeneratePackfileOutcome& outcome) {
  auto object = Napi::Object::New(env);
  object.Set("status", Napi::String::New(env, status_name(outcome.status)));
  if (outcome.packfile) object.Set("packfile", pack_info_to_js(env, outcome.packfile));
  if (outcome.message) object.Set("message", Napi::String::New(env, *outcome.message));
  return object;
}

Napi::Value advance_result_snake_to_js(Napi::Env env, client::AdvanceResult result) {
  switch (result) {
    case client::AdvanceResult::Advanced: return Napi::String::New(env, "advanced");
    case client::AdvanceResult::AlreadyAtOrPast: return Napi::String::New(env, "already_at_or_past");
    case client::AdvanceResult::NotOnChain: break;
  }
  return Napi::String::New(env, "not_on_chain");
}

Napi::Value advance_result_to_js(Napi::Env env, client::AdvanceResult result) {
  switch (result) {
    case client::AdvanceResult::Advanced: return Napi::String::New(env, "Advanced");
    case client::AdvanceResult::AlreadyAtOrPast: return Napi::String::New(env, "AlreadyAtOrPast");
    case client::AdvanceResult::NotOnChain: break;
  }
  return Napi::String::New(env, "NotOnChain");
}

Napi::Value apply_codebase_specs_result_to_js(Napi::Env env, const ApplyCodebaseSpecsOutcome& outcome) {
  auto object = Napi::Object::New(env);
  auto tracked = Napi::Array::New(env, outcome.tracked.size());
  for (std::size_t i = 0; i < outcome.tracked.size(); ++i)
    tracked.Set(static_cast<std::uint32_t>(i), spec_to_js(env, outcome.tracked[i]));
  object.Set("tracked", tracked);
  auto rejected = Napi::Array::New(env, outcome.rejected.size());
  for (std::size_t i = 0; i < outcome.rejected.size(); ++i) {
    auto entry = Napi::Object::New(env);
    entry.Set("spec", spec_to_js(env, outcome.rejected[i].spec));
    entry.Set("reason", Napi::String::New(env, rejection_name(outcome.rejected[i].reason)));
    rejected.Set(static_cast<std::uint32_t>(i), entry);
  }
  object.Set("rejected", rejected);
  return object;
}

}  // namespace workspace_native::snapshot
