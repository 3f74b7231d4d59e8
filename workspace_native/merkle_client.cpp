#include "merkle_client.hpp"

#include <fmt/format.h>
#include <napi.h>

#include "base/debug_quote.hpp"
#include "merkle_client_convert.hpp"
#include "merkle_client_service.hpp"
#include "napi_bridge/byte_results.hpp"
#include "napi_bridge/fields.hpp"
#include "napi_bridge/frame.hpp"
#include "napi_bridge/member.hpp"
#include "napi_bridge/promise.hpp"
#include "napi_bridge/string_map.hpp"

namespace workspace_native::merkle {

namespace {

using napi_bridge::NativeError;
using Call = napi_bridge::CallFrame;
using napi_bridge::Outcome;

constexpr const char* kClassName = "MerkleClient";
constexpr std::size_t kActorStackSize = 2 * 1024 * 1024;
// A status outside the host's list: its code reads "Unknown".
constexpr napi_status kUnknownStatus = static_cast<napi_status>(31);

using napi_bridge::member;

// A member that works on the client's tree handle.
template <typename Body>
napi_value instance_member(napi_env env, napi_callback_info info, std::size_t count, Body body) {
  return napi_bridge::instance_member<MerkleClientObject>(
      env, info, count, kClassName,
      [&](Call& call, MerkleClientObject& object) -> Outcome<napi_value> { return body(call, *object.handle); });
}

template <typename T, typename ToJs>
napi_bridge::Converter<T> converter(ToJs to_js) {
  return [to_js](napi_env env, T value) -> Outcome<napi_value> {
    try {
      return static_cast<napi_value>(to_js(Napi::Env(env), value));
    } catch (const Napi::Error& error) {
      return std::unexpected(NativeError::generic(error.Message()));
    }
  };
}

// The result of `read` run on the blocking pool, or its error's text (a task
// that failed gives the runtime's text).
template <typename T, typename Read>
base::rt::Task<std::expected<T, std::string>> on_pool(Read read) {
  auto* rt = base::rt::Runtime::current();
  if (rt == nullptr) base::panic("Panic in async function");
  auto handle = rt->spawn_blocking(std::move(read));
  auto op = handle.join();
  auto joined = co_await std::move(op);
  if (!joined) co_return std::unexpected(joined.error().message());
  if (!*joined) co_return std::unexpected(joined->error().message());
  co_return std::move(**joined);
}

// A query: `read` on the blocking pool; its error rejects with `failure`
// (a text with one "{}").
template <typename T, typename Read, typename ToJs>
napi_value query(napi_env env, napi_value self, const char* failure, Read read, ToJs to_js) {
  auto body = [read = std::move(read), failure]() mutable -> base::rt::Task<Outcome<T>> {
    auto op = on_pool<T>(std::move(read));
    auto result = co_await std::move(op);
    if (!result) co_return std::unexpected(NativeError::generic(fmt::format(fmt::runtime(failure), result.error())));
    co_return std::move(*result);
  };
  base::rt::JobLane::Enter lane(napi_bridge::client_jobs_of<MerkleClientObject>(env, self, kClassName));
  return napi_bridge::spawn_async<T>(env, self, std::move(body), converter<T>(std::move(to_js)));
}

void finalize_client(napi_env env, void* data, void*) {
  auto* object = static_cast<MerkleClientObject*>(data);
  if (*object->reported_bytes != 0) {
    std::int64_t total = 0;
    napi_adjust_external_memory(env, -*object->reported_bytes, &total);
  }
  delete object;
}

// Tells the engine how large the tree now is, so that a client dropped
// without anything else to collect still gets collected.
void report_tree_size(napi_env env, const merkle_tree::MerkleTreeCell& tree, std::int64_t& reported) {
  const auto now = static_cast<std::int64_t>(tree.footprint.load(std::memory_order_relaxed));
  if (now == reported) return;
  std::int64_t total = 0;
  if (napi_adjust_external_memory(env, now - reported, &total) == napi_ok) reported = now;
}

napi_value js_constructor(napi_env env, napi_callback_info info) {
  return member(env, info, 1, [&](Call& call) -> Outcome<napi_value> {
    auto roots = napi_bridge::to_string_map(env, call.args[0]);
    if (!roots) return std::unexpected(roots.error());
    auto handle = merkle_tree::MerkleTreeHandle::create(*roots, kActorStackSize);
    if (!handle)
      return std::unexpected(
          NativeError::generic(fmt::format("failed to create multi-root Merkle tree: {}", handle.error().message())));
    auto object = std::make_unique<MerkleClientObject>(MerkleClientObject{std::move(*handle)});
    napi_status status = napi_wrap(env, call.self, object.get(), &finalize_client, nullptr, nullptr);
    if (status != napi_ok)
      return std::unexpected(NativeError::from_status(status, "Failed to initialize class `constructor`"));
    object.release();
    return call.self;
  });
}

napi_value js_build(napi_env env, napi_callback_info info) {
  return napi_bridge::instance_member<MerkleClientObject>(
      env, info, 2, kClassName, [&](Call& call, MerkleClientObject& object) -> Outcome<napi_value> {
    merkle_tree::MerkleTreeHandle& handle = *object.handle;
    auto incremental = napi_bridge::to_bool(env, call.args[0]);
    if (!incremental) return std::unexpected(incremental.error());
    auto config = walk_dir_config_from_js(env, call.args[1]);
    if (!config) return std::unexpected(config.error());
    // The refresh request is sent now, behind the events sent before it.
    auto work = *incremental ? handle.refresh(std::move(*config)) : handle.full_rebuild(std::move(*config));
    auto body = [work = std::move(work), flag = *incremental]() mutable -> base::rt::Task<Outcome<std::monostate>> {
      auto op = std::move(work);
      auto built = co_await std::move(op);
      if (!built)
        co_return std::unexpected(NativeError::generic(
            fmt::format("failed to build Merkle tree: {} (incremental={})", built.error().message(), flag)));
      co_return std::monostate{};
    };
    auto settle = [tree = handle.tree(), reported = object.reported_bytes](Napi::Env e, std::monostate) {
      report_tree_size(e, *tree, *reported);
      return e.Undefined();
    };
    base::rt::JobLane::Enter lane(object.jobs.get());
    return napi_bridge::spawn_async<std::monostate>(env, call.self, std::move(body),
                                                    converter<std::monostate>(std::move(settle)));
  });
}

napi_value js_dispose(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 0, [&](Call&, merkle_tree::MerkleTreeHandle& handle) -> Outcome<napi_value> {
    handle.dispose();
    return napi_bridge::undefined_value(env);
  });
}

using Paths = std::vector<std::string>;

napi_value js_get_all_dir_files_to_embed(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 1, [&](Call& call, merkle_tree::MerkleTreeHandle& handle) -> Outcome<napi_value> {
    auto dir = napi_bridge::to_string_value(env, call.args[0]);
    if (!dir) return std::unexpected(dir.error());
    return query<Paths>(
        env, call.self, "Error in get_all_dir_files_to_embed: {}",
        [tree = handle.tree(), dir = std::move(*dir)] { return dir_files(tree, dir); }, &path_list_to_js);
  });
}

napi_value js_get_all_files(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 0, [&](Call& call, merkle_tree::MerkleTreeHandle& handle) -> Outcome<napi_value> {
    return query<Paths>(env, call.self, "Error in get_all_files: {}", [tree = handle.tree()] { return embeddable_files(tree); },
                        &path_list_to_js);
  });
}

napi_value js_get_important_paths(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 1, [&](Call& call, merkle_tree::MerkleTreeHandle& handle) -> Outcome<napi_value> {
    auto limit = napi_bridge::to_i64(env, call.args[0]);
    if (!limit) return std::unexpected(limit.error());
    return query<Paths>(
        env, call.self, "Error in get_important_paths: {}",
        [tree = handle.tree(), limit = *limit] { return important_paths(tree, limit); }, &path_list_to_js);
  });
}

napi_value js_get_num_embeddable_files(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 0, [&](Call& call, merkle_tree::MerkleTreeHandle& handle) -> Outcome<napi_value> {
    return query<std::uint64_t>(
        env, call.self, "Error in get_num_embeddable_files: {}", [tree = handle.tree()] { return embeddable_count(tree); },
        [](Napi::Env e, std::uint64_t n) {
          // Cut to 32 bits and read as signed, as the host's int32 conversion does.
          return Napi::Number::New(e, static_cast<std::int32_t>(static_cast<std::uint32_t>(n)));
        });
  });
}

napi_value js_get_simhash(napi_env env, napi_callback_info info) {
  using Floats = std::vector<float>;
  return instance_member(env, info, 0, [&](Call& call, merkle_tree::MerkleTreeHandle& handle) -> Outcome<napi_value> {
    auto body = [tree = handle.tree()]() -> base::rt::Task<Outcome<Floats>> {
      auto op = on_pool<Floats>([tree] { return simhash(tree); });
      auto result = co_await std::move(op);
      if (!result)
        co_return std::unexpected(NativeError::generic(fmt::format("failed to compute SimHash for tree: {}", result.error())));
      result->shrink_to_fit();
      co_return std::move(*result);
    };
    base::rt::JobLane::Enter lane(napi_bridge::client_jobs_of<MerkleClientObject>(env, call.self, kClassName));
    return napi_bridge::spawn_async<Floats>(env, call.self, std::move(body), [](napi_env e, Floats floats) {
      return napi_bridge::floats_to_float32_array(e, std::move(floats));
    });
  });
}

napi_value js_get_subtree_hash(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 1, [&](Call& call, merkle_tree::MerkleTreeHandle& handle) -> Outcome<napi_value> {
    auto given = napi_bridge::to_string_value(env, call.args[0]);
    if (!given) return std::unexpected(given.error());
    auto body = [tree = handle.tree(), given = std::move(*given)]() -> base::rt::Task<Outcome<std::string>> {
      const std::string quoted = base::debug_quote(given);
      // The lookup holds the lock briefly on this worker; the read takes it again.
      auto absolute = subtree_lookup_path(tree, given);
      if (!absolute)
        co_return std::unexpected(NativeError::generic(fmt::format(
            "Error making absolute path. \nRelative path: {}\nError: {}", quoted, absolute.error().message())));
      auto op = on_pool<std::optional<merkle_tree::Digest>>([tree, path = std::move(*absolute)] { return subtree_hash(tree, path); });
      auto digest = co_await std::move(op);
      if (!digest)
        co_return std::unexpected(NativeError::generic(
            fmt::format("Error in get_subtree_hash. \nRelative path: {}\nError: {}", quoted, digest.error())));
      if (!*digest)
        co_return std::unexpected(NativeError::from_status(kUnknownStatus, fmt::format("No hash found for path: {}", quoted)));
      co_return merkle_tree::to_hex(**digest);
    };
    base::rt::JobLane::Enter lane(napi_bridge::client_jobs_of<MerkleClientObject>(env, call.self, kClassName));
    return napi_bridge::spawn_async<std::string>(env, call.self, std::move(body),
                                                converter<std::string>([](Napi::Env e, const std::string& hex) {
                                                  return Napi::String::New(e, hex);
                                                }));
  });
}

napi_value js_get_tree_structure(napi_env env, napi_callback_info info) {
  using Node = std::optional<merkle_tree::ExportedNode>;
  return instance_member(env, info, 0, [&](Call& call, merkle_tree::MerkleTreeHandle& handle) -> Outcome<napi_value> {
    return query<Node>(env, call.self, "Failed to get tree structure: {}", [tree = handle.tree()] { return tree_structure(tree); },
                       &tree_node_to_js);
  });
}

template <void (merkle_tree::MerkleTreeHandle::*Send)(std::string)>
napi_value file_event(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 1, [&](Call& call, merkle_tree::MerkleTreeHandle& handle) -> Outcome<napi_value> {
    auto path = napi_bridge::to_string_value(env, call.args[0]);
    if (!path) return std::unexpected(path.error());
    (handle.*Send)(std::move(*path));
    return napi_bridge::undefined_value(env);
  });
}

}  // namespace

napi_bridge::ClassRecord merkle_client_class() {
  napi_bridge::ClassRecord record;
  record.name = kClassName;
  record.properties = {
      napi_bridge::PropertyRecord{"build", &js_build},
      napi_bridge::PropertyRecord{"constructor", &js_constructor, napi_default, true},
      napi_bridge::PropertyRecord{"dispose", &js_dispose},
      napi_bridge::PropertyRecord{"getAllDirFilesToEmbed", &js_get_all_dir_files_to_embed},
      napi_bridge::PropertyRecord{"getAllFiles", &js_get_all_files},
      napi_bridge::PropertyRecord{"getImportantPaths", &js_get_important_paths},
      napi_bridge::PropertyRecord{"getNumEmbeddableFiles", &js_get_num_embeddable_files},
      napi_bridge::PropertyRecord{"getSimhash", &js_get_simhash},
      napi_bridge::PropertyRecord{"getSubtreeHash", &js_get_subtree_hash},
      napi_bridge::PropertyRecord{"getTreeStructure", &js_get_tree_structure},
      napi_bridge::PropertyRecord{"onDidChange", &file_event<&merkle_tree::MerkleTreeHandle::on_did_change>},
      napi_bridge::PropertyRecord{"onDidCreate", &file_event<&merkle_tree::MerkleTreeHandle::on_did_create>},
      napi_bridge::PropertyRecord{"onDidDelete", &file_event<&merkle_tree::MerkleTreeHandle::on_did_delete>},
  };
  return record;
}

}  // namespace workspace_native::merkle
