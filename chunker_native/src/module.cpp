// The JavaScript face of chunker_native: the five classes, their property
// tables, the making of instances by the module itself, the two asynchronous
// methods and their settlement. Everything here runs on the JavaScript thread
// except the bodies handed to the runtime, which touch no JavaScript value.
#include <node_api.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "js_error.hpp"
#include "js_records.hpp"
#include "napi_bridge/promise.hpp"
#include "napi_bridge/runtime_slot.hpp"
#include "parse_service.hpp"
#include "tree_chunk/render.hpp"
#include "tree_chunk/router.hpp"

namespace chunker {
namespace {

enum ClassId { kRouter, kFileTree, kChunk, kPartialContext, kOutline, kClassCount };

constexpr const char* kJsNames[kClassCount] = {"ChunkerRouter", "FileTree", "Chunk", "PartialFileContext",
                                               "CompressedFileOutline"};
constexpr const char* kTypeNames[kClassCount] = {"chunker_native::ChunkerRouter", "chunker_native::FileTree",
                                                 "chunker_native::Chunk", "chunker_native::PartialFileContext",
                                                 "chunker_native::CompressedFileOutline"};
// Tags tell the module's classes apart before any unwrap.
constexpr napi_type_tag kTags[kClassCount] = {{0x6a0c1e55d0f1a001ULL, 0x9b3e4c2a7d5f0001ULL},
                                              {0x6a0c1e55d0f1a002ULL, 0x9b3e4c2a7d5f0002ULL},
                                              {0x6a0c1e55d0f1a003ULL, 0x9b3e4c2a7d5f0003ULL},
                                              {0x6a0c1e55d0f1a004ULL, 0x9b3e4c2a7d5f0004ULL},
                                              {0x6a0c1e55d0f1a005ULL, 0x9b3e4c2a7d5f0005ULL}};

// Cleared when the host starts tearing the environment down: from then on,
// finalizers must not touch references, whose objects may already be gone.
struct EnvLife {
  std::atomic<bool> alive{true};
};

// ---- the process-wide runtime, shared by every environment that loaded us

std::shared_ptr<base::rt::Runtime> build_runtime() {
  base::rt::Runtime::Options options;
  options.thread_name = "chunker-native-rt";
  // Parses that wait on each other's parsers each hold a blocking thread:
  // the pool gets as many as a runtime allows.
  options.max_blocking_threads = base::rt::max_blocking_threads_allowed();
  // The last environment's clean-up must not return while a runtime thread
  // still runs: the host may unload this module right after it.
  options.join_blocking_on_shutdown = true;
  auto runtime = base::rt::Runtime::build(options);
  if (!runtime) return nullptr;
  return *runtime;
}

void mark_environment_ending(void* arg) {
  std::unique_ptr<std::shared_ptr<EnvLife>> life(static_cast<std::shared_ptr<EnvLife>*>(arg));
  (*life)->alive = false;
}

// ---- per-environment state

struct ModuleState {
  std::array<napi_ref, kClassCount> constructors{};
  std::shared_ptr<EnvLife> life = std::make_shared<EnvLife>();
  bool constructing = false;
};

void delete_state(napi_env env, void* data, void*) {
  auto* state = static_cast<ModuleState*>(data);
  for (napi_ref ref : state->constructors) {
    if (ref) napi_delete_reference(env, ref);
  }
  delete state;
}

ModuleState& state_of(napi_env env) {
  void* data = nullptr;
  check(napi_get_instance_data(env, &data), "Failed to get the module state");
  if (!data) throw generic_failure("The module state is missing");
  return *static_cast<ModuleState*>(data);
}

// ---- native objects

struct RouterNative {
  std::shared_ptr<const tree_chunk::DynPoolManager> pools;
};

struct FileTreeData {
  ParsedFile parsed;
  uint64_t external_memory_size = 0;
};

// A reference to a FileTree's JavaScript object; results made from the tree
// each hold one count on it. Deleted with its last holder.
struct TreeAnchor {
  napi_env env;
  napi_ref ref;
  std::shared_ptr<EnvLife> life;
  TreeAnchor(napi_env e, napi_ref r, std::shared_ptr<EnvLife> l) : env(e), ref(r), life(std::move(l)) {}
  TreeAnchor(const TreeAnchor&) = delete;
  TreeAnchor& operator=(const TreeAnchor&) = delete;
  ~TreeAnchor() {
    if (life->alive) napi_delete_reference(env, ref);
  }
};

struct FileTreeNative {
  std::shared_ptr<const FileTreeData> data;
  std::shared_ptr<TreeAnchor> anchor;
  int64_t reported_external_memory = 0;
};

// What every result object keeps: the tree's data (its text) and a count.
struct TreeHold {
  std::shared_ptr<const FileTreeData> data;
  std::shared_ptr<TreeAnchor> anchor;
  bool use_tabs = false;
  TreeHold(std::shared_ptr<const FileTreeData> d, std::shared_ptr<TreeAnchor> a, bool tabs)
      : data(std::move(d)), anchor(std::move(a)), use_tabs(tabs) {}
  TreeHold(const TreeHold&) = delete;
  TreeHold(TreeHold&& other) noexcept = default;  // the moved-from hold keeps no anchor
  TreeHold& operator=(TreeHold&&) = delete;
  ~TreeHold() {
    if (anchor && anchor->life->alive) {
      uint32_t count = 0;
      napi_reference_unref(anchor->env, anchor->ref, &count);
    }
  }
};

struct ChunkNative {
  TreeHold hold;
  tree_chunk::Chunk chunk;
};
struct PartialContextNative {
  TreeHold hold;
  std::vector<tree_chunk::ContextualizedElement> elements;
  std::shared_ptr<const tree_chunk::MutFileTreeManager> manager;
};
struct OutlineNative {
  TreeHold hold;
  std::vector<tree_chunk::OutlineElement> elements;
};

template <class T>
void finalize_native(napi_env, void* data, void*) {
  delete static_cast<T*>(data);
}

void finalize_file_tree(napi_env env, void* data, void*) {
  auto* tree = static_cast<FileTreeNative*>(data);
  if (tree->reported_external_memory != 0 && tree->anchor && tree->anchor->life->alive) {
    int64_t total = 0;
    napi_adjust_external_memory(env, -tree->reported_external_memory, &total);
  }
  delete tree;
}

// ---- arguments and `this`

struct Call {
  napi_value self = nullptr;
  std::array<napi_value, 3> args{};
};

Call read_call(napi_env env, napi_callback_info info, size_t count) {
  Call call;
  size_t argc = count;
  check(napi_get_cb_info(env, info, &argc, call.args.data(), &call.self, nullptr), "Failed to read the call arguments");
  return call;
}

bool has_tag(napi_env env, napi_value value, ClassId id) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_object) return false;
  bool tagged = false;
  return napi_check_object_type_tag(env, value, &kTags[id], &tagged) == napi_ok && tagged;
}

template <class T>
T& unwrap_as(napi_env env, napi_value value, ClassId id) {
  void* native = nullptr;
  if (!has_tag(env, value, id) || napi_unwrap(env, value, &native) != napi_ok || !native) {
    throw JsFailure(napi_invalid_arg, std::string("Failed to unwrap exclusive reference of `") + kJsNames[id] +
                                          "` type from napi value");
  }
  return *static_cast<T*>(native);
}

// ---- making instances natively

napi_value construct_instance(napi_env env, ClassId id) {
  ModuleState& state = state_of(env);
  napi_value ctor = nullptr;
  if (!state.constructors[id] || napi_get_reference_value(env, state.constructors[id], &ctor) != napi_ok || !ctor) {
    throw generic_failure(std::string("Failed to get constructor of class `") + kJsNames[id] + "` in `ToNapiValue`");
  }
  napi_value object = nullptr;
  state.constructing = true;
  napi_status status = napi_new_instance(env, ctor, 0, nullptr, &object);
  state.constructing = false;
  if (status != napi_ok) throw JsFailure(status, std::string("Failed to construct class `") + kTypeNames[id] + "`");
  return object;
}

template <class T>
napi_value wrap_instance(napi_env env, ClassId id, std::unique_ptr<T> native, napi_finalize finalize,
                         napi_value object = nullptr) {
  if (!object) object = construct_instance(env, id);
  napi_status status = napi_wrap(env, object, native.get(), finalize, nullptr, nullptr);
  if (status != napi_ok) throw JsFailure(status, std::string("Failed to wrap native object of class `") + kTypeNames[id] + "`");
  native.release();
  check(napi_type_tag_object(env, object, &kTags[id]), "Failed to tag a native object");
  return object;
}

napi_value make_file_tree(napi_env env, ParsedFile parsed, uint64_t external_memory_size) {
  auto native = std::make_unique<FileTreeNative>();
  native->data = std::make_shared<FileTreeData>(FileTreeData{std::move(parsed), external_memory_size});
  napi_value object = construct_instance(env, kFileTree);
  // The anchor exists before the object carries the tree, so every wrapped
  // tree has one.
  napi_ref ref = nullptr;
  check(napi_create_reference(env, object, 0, &ref), "failed to create napi ref");
  native->anchor = std::make_shared<TreeAnchor>(env, ref, state_of(env).life);
  return wrap_instance(env, kFileTree, std::move(native), finalize_file_tree, object);
}

TreeHold hold_tree(napi_env env, const FileTreeNative& tree) {
  uint32_t count = 0;
  check(napi_reference_ref(env, tree.anchor->ref, &count), "Failed to ref napi reference");
  return TreeHold{tree.data, tree.anchor, tree.data->parsed.use_tabs};
}

// ---- settlement of asynchronous calls

struct NewTree {
  ParsedFile parsed;
  uint64_t external_memory_size = 0;
};
using Outcome = std::expected<NewTree, napi_bridge::NativeError>;

// The promise of an asynchronous call resolves to a new FileTree made on the
// JavaScript thread.
napi_bridge::Converter<NewTree> to_file_tree() {
  return [](napi_env env, NewTree tree) -> std::expected<napi_value, napi_bridge::NativeError> {
    try {
      return make_file_tree(env, std::move(tree.parsed), tree.external_memory_size);
    } catch (...) {
      return std::unexpected(native_error(env, failure_of(std::current_exception())));
    }
  };
}

// ---- ChunkerRouter

napi_value router_constructor(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    napi_value target = nullptr;
    check(napi_get_new_target(env, info, &target), "Failed to read new.target");
    if (!target) throw generic_failure("Class constructor ChunkerRouter cannot be invoked without 'new'");
    Call call = read_call(env, info, 1);
    PoolConfig config = to_pool_config(env, call.args[0]);
    auto pools = tree_chunk::DynPoolManager::create(config.max_size);
    if (!pools) throw generic_failure(pools.error().message());
    auto native = std::make_unique<RouterNative>();
    native->pools = std::make_shared<const tree_chunk::DynPoolManager>(std::move(*pools));
    wrap_instance(env, kRouter, std::move(native), finalize_native<RouterNative>, call.self);
    return call.self;
  });
}

napi_value router_parse_file(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call call = read_call(env, info, 3);
    auto& router = unwrap_as<RouterNative>(env, call.self, kRouter);
    std::string file_type = to_string(env, call.args[0]);
    std::string path = to_string(env, call.args[1]);
    std::string contents = to_string(env, call.args[2]);
    return napi_bridge::spawn_async<NewTree>(
        env, {call.self},
        [pools = router.pools, file_type = std::move(file_type), path = std::move(path),
         contents = std::move(contents)]() mutable -> base::rt::Task<Outcome> {
          uint64_t size = contents.size();
          tree_chunk::Rope rope(contents);
          std::string().swap(contents);
          auto parse = parse_rope_file(pools, std::move(file_type), std::move(path), std::move(rope));
          auto parsed = co_await std::move(parse);
          if (!parsed) co_return std::unexpected(napi_bridge::NativeError::generic(parsed.error().message()));
          co_return NewTree{std::move(*parsed), size};
        },
        to_file_tree());
  });
}

napi_value router_supports_file_type(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call call = read_call(env, info, 1);
    auto& router = unwrap_as<RouterNative>(env, call.self, kRouter);
    std::string file_type = to_string(env, call.args[0]);
    return from_bool(env, router.pools->get_pool(file_type) != nullptr);
  });
}

// ---- FileTree

napi_value no_constructor(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call call = read_call(env, info, 0);
    if (!state_of(env).constructing) throw generic_failure("Class contains no `constructor`, can not new it!");
    return call.self;
  });
}

napi_value tree_init(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call call = read_call(env, info, 0);
    auto& tree = unwrap_as<FileTreeNative>(env, call.self, kFileTree);
    // A repeated call reports only what changed, so the engine's count never drifts.
    int64_t delta = static_cast<int64_t>(tree.data->external_memory_size) - tree.reported_external_memory;
    if (delta != 0) {
      int64_t total = 0;
      check(napi_adjust_external_memory(env, delta, &total), "Failed to adjust external memory");
    }
    tree.reported_external_memory = static_cast<int64_t>(tree.data->external_memory_size);
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    return undefined;
  });
}

napi_value tree_path(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call call = read_call(env, info, 0);
    auto& tree = unwrap_as<FileTreeNative>(env, call.self, kFileTree);
    return from_string(env, *tree.data->parsed.owned.file_path);
  });
}

napi_value tree_file_type(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call call = read_call(env, info, 0);
    auto& tree = unwrap_as<FileTreeNative>(env, call.self, kFileTree);
    return from_string(env, tree.data->parsed.owned.file_type);
  });
}

napi_value tree_contents(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call call = read_call(env, info, 0);
    auto& tree = unwrap_as<FileTreeNative>(env, call.self, kFileTree);
    return from_string(env, tree.data->parsed.owned.rope->to_string());
  });
}

std::vector<tree_chunk::ByteRange> byte_ranges(const std::vector<CharRange>& ranges) {
  std::vector<tree_chunk::ByteRange> out;
  out.reserve(ranges.size());
  for (const CharRange& r : ranges) out.push_back({r.start, r.end});
  return out;
}

napi_value tree_chunk_method(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call call = read_call(env, info, 2);
    auto& tree = unwrap_as<FileTreeNative>(env, call.self, kFileTree);
    uint32_t min_size = to_u32(env, call.args[0]);
    uint32_t max_size = to_u32(env, call.args[1]);
    auto chunks = tree.data->parsed.owned.ops->chunk(min_size, max_size);
    if (!chunks) throw generic_failure(chunks.error().message());
    napi_value array = new_array(env, chunks->size());
    for (size_t i = 0; i < chunks->size(); ++i) {
      auto native = std::make_unique<ChunkNative>(ChunkNative{hold_tree(env, tree), std::move((*chunks)[i])});
      set_element(env, array, static_cast<uint32_t>(i),
                  wrap_instance(env, kChunk, std::move(native), finalize_native<ChunkNative>));
    }
    return array;
  });
}

napi_value tree_compress(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call call = read_call(env, info, 3);
    auto& tree = unwrap_as<FileTreeNative>(env, call.self, kFileTree);
    auto ranges = byte_ranges(to_char_ranges(env, call.args[0]));
    uint32_t depth_limit = to_u32(env, call.args[1]);
    auto threshold = to_optional_u8(env, call.args[2]);
    auto elements = tree.data->parsed.owned.ops->compress(ranges, depth_limit, threshold);
    if (!elements) throw generic_failure(elements.error().message());
    auto native = std::make_unique<OutlineNative>(OutlineNative{hold_tree(env, tree), std::move(*elements)});
    return wrap_instance(env, kOutline, std::move(native), finalize_native<OutlineNative>);
  });
}

napi_value tree_contextualize(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call call = read_call(env, info, 1);
    auto& tree = unwrap_as<FileTreeNative>(env, call.self, kFileTree);
    auto ranges = byte_ranges(to_char_ranges(env, call.args[0]));
    auto elements = tree.data->parsed.owned.ops->contextualize(ranges);
    if (!elements) throw generic_failure(elements.error().message());
    auto native = std::make_unique<PartialContextNative>(
        PartialContextNative{hold_tree(env, tree), std::move(*elements), tree.data->parsed.manager});
    return wrap_instance(env, kPartialContext, std::move(native), finalize_native<PartialContextNative>);
  });
}

napi_value tree_utf16_range(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call call = read_call(env, info, 2);
    auto& tree = unwrap_as<FileTreeNative>(env, call.self, kFileTree);
    uint32_t utf16_start = to_u32(env, call.args[0]);
    uint32_t utf16_end = to_u32(env, call.args[1]);
    const tree_chunk::Rope& rope = *tree.data->parsed.owned.rope;
    auto start = utf16_to_byte(rope, utf16_start);
    if (!start) throw generic_failure("Failed to convert start to utf16 char: " + start.error().message());
    auto end = utf16_to_byte(rope, utf16_end);
    if (!end) throw generic_failure("Failed to convert end to utf16 char: " + end.error().message());
    return from_char_range(env, CharRange{static_cast<uint32_t>(*start), static_cast<uint32_t>(*end)});
  });
}

napi_value tree_applying_changes(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call call = read_call(env, info, 2);
    auto& tree = unwrap_as<FileTreeNative>(env, call.self, kFileTree);
    std::vector<FileChange> changes = to_file_changes(env, call.args[0]);
    if (!has_tag(env, call.args[1], kRouter)) {
      throw JsFailure(napi_invalid_arg, "Failed to recover `ChunkerRouter` type from napi value");
    }
    auto& router = unwrap_as<RouterNative>(env, call.args[1], kRouter);
    return napi_bridge::spawn_async<NewTree>(
        env, {call.self, call.args[1]},
        [pools = router.pools, data = tree.data, changes = std::move(changes)]() mutable -> base::rt::Task<Outcome> {
          const OwnedFileTreeOps& owned = data->parsed.owned;
          auto edited = apply_changes(*owned.rope, changes);
          if (!edited) co_return std::unexpected(napi_bridge::NativeError::generic(edited.error().message()));
          uint64_t size = edited->len_bytes();
          std::string file_type = owned.file_type;
          std::string path = *owned.file_path;
          data.reset();
          auto parse = parse_rope_file(pools, std::move(file_type), std::move(path), std::move(*edited));
          auto parsed = co_await std::move(parse);
          if (!parsed) {
            co_return std::unexpected(napi_bridge::NativeError::generic(
                context_chain("Failed to parse file", generic_failure(parsed.error().message()))));
          }
          co_return NewTree{std::move(*parsed), size};
        },
        to_file_tree());
  });
}

// ---- Chunk, PartialFileContext, CompressedFileOutline

napi_value chunk_content(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call call = read_call(env, info, 0);
    auto& chunk = unwrap_as<ChunkNative>(env, call.self, kChunk);
    return from_list(env, chunk.chunk.content, from_positioned_text);
  });
}

napi_value chunk_prefixes(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call call = read_call(env, info, 0);
    auto& chunk = unwrap_as<ChunkNative>(env, call.self, kChunk);
    return from_list(env, chunk.chunk.prefixes, from_context_element);
  });
}

napi_value chunk_suffixes(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call call = read_call(env, info, 0);
    auto& chunk = unwrap_as<ChunkNative>(env, call.self, kChunk);
    return from_list(env, chunk.chunk.suffixes, from_context_element);
  });
}

napi_value chunk_render(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call call = read_call(env, info, 0);
    auto& chunk = unwrap_as<ChunkNative>(env, call.self, kChunk);
    return from_string(env, tree_chunk::render_chunk(chunk.hold.use_tabs, chunk.chunk));
  });
}

napi_value chunk_render_with_limit(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call call = read_call(env, info, 1);
    auto& chunk = unwrap_as<ChunkNative>(env, call.self, kChunk);
    auto limit = to_optional_u32(env, call.args[0]);
    std::optional<size_t> bytes;
    if (limit) bytes = *limit;
    auto [text, cut] = tree_chunk::render_chunk_with_limit(chunk.hold.use_tabs, chunk.chunk, bytes);
    return from_text_and_flag(env, text, cut);
  });
}

napi_value context_elements(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call call = read_call(env, info, 0);
    auto& context = unwrap_as<PartialContextNative>(env, call.self, kPartialContext);
    return from_list(env, context.elements, from_contextualized_element);
  });
}

napi_value context_render(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call call = read_call(env, info, 0);
    auto& context = unwrap_as<PartialContextNative>(env, call.self, kPartialContext);
    return from_string(env, tree_chunk::render_partial_context(context.hold.use_tabs, *context.manager, context.elements));
  });
}

napi_value outline_elements(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call call = read_call(env, info, 0);
    auto& outline = unwrap_as<OutlineNative>(env, call.self, kOutline);
    return from_list(env, outline.elements, from_outline_element);
  });
}

napi_value outline_render(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call call = read_call(env, info, 0);
    auto& outline = unwrap_as<OutlineNative>(env, call.self, kOutline);
    return from_string(env, tree_chunk::render_outline(outline.elements));
  });
}

// ---- registration

napi_property_descriptor method(const char* name, napi_callback fn) {
  napi_property_descriptor d{};
  d.utf8name = name;
  d.method = fn;
  d.attributes = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  return d;
}

napi_property_descriptor getter(const char* name, napi_callback fn) {
  napi_property_descriptor d{};
  d.utf8name = name;
  d.getter = fn;
  d.attributes = static_cast<napi_property_attributes>(napi_enumerable | napi_configurable);
  return d;
}

struct ClassTable {
  ClassId id;
  napi_callback constructor;
  std::vector<napi_property_descriptor> properties;
};

std::vector<ClassTable> class_tables() {
  return {
      {kRouter, router_constructor,
       {method("parseFile", router_parse_file), method("supportsFileType", router_supports_file_type)}},
      {kFileTree, no_constructor,
       {method("applyingChanges", tree_applying_changes), method("chunk", tree_chunk_method),
        method("compress", tree_compress), getter("contents", tree_contents),
        method("contextualize", tree_contextualize), getter("fileType", tree_file_type),
        method("getUtf16CuToByteRange", tree_utf16_range), method("init", tree_init), getter("path", tree_path)}},
      {kChunk, no_constructor,
       {getter("content", chunk_content), getter("prefixes", chunk_prefixes), method("render", chunk_render),
        method("renderWithLimit", chunk_render_with_limit), getter("suffixes", chunk_suffixes)}},
      {kPartialContext, no_constructor, {getter("elements", context_elements), method("render", context_render)}},
      {kOutline, no_constructor, {getter("elements", outline_elements), method("render", outline_render)}},
  };
}

napi_value init_module(napi_env env, napi_value exports) {
  auto state = std::make_unique<ModuleState>();
  for (const ClassTable& table : class_tables()) {
    napi_value ctor = nullptr;
    // Members go on the prototype as plain functions and accessors, so that a
    // call with a foreign `this` reaches our own unwrap check and its message.
    napi_value prototype = nullptr;
    if (napi_define_class(env, kJsNames[table.id], NAPI_AUTO_LENGTH, table.constructor, nullptr, 0, nullptr,
                          &ctor) != napi_ok ||
        napi_get_named_property(env, ctor, "prototype", &prototype) != napi_ok ||
        napi_define_properties(env, prototype, table.properties.size(), table.properties.data()) != napi_ok ||
        napi_create_reference(env, ctor, 1, &state->constructors[table.id]) != napi_ok ||
        napi_set_named_property(env, exports, kJsNames[table.id], ctor) != napi_ok) {
      for (napi_ref ref : state->constructors) {
        if (ref) napi_delete_reference(env, ref);
      }
      napi_throw_error(env, "GenericFailure", "Failed to register the chunker_native classes");
      return nullptr;
    }
  }
  // The first registration leaves the slot empty: attaching builds the runtime.
  napi_bridge::set_runtime(nullptr, &build_runtime);
  napi_status status = napi_bridge::attach_environment(env);
  if (status != napi_ok) {
    for (napi_ref ref : state->constructors) {
      if (ref) napi_delete_reference(env, ref);
    }
    const char* what = napi_bridge::runtime() ? "Failed to add env cleanup hook"
                                              : "Failed to build the asynchronous runtime";
    napi_bridge::throw_error(env, napi_bridge::NativeError::from_status(status, what));
    return nullptr;
  }
  // Added after the runtime's hook, so it runs before it: finalizers stop
  // touching references before the runtime winds down.
  napi_add_env_cleanup_hook(env, mark_environment_ending, new std::shared_ptr<EnvLife>(state->life));
  napi_set_instance_data(env, state.release(), delete_state, nullptr);
  return exports;
}

}  // namespace
}  // namespace chunker

NAPI_MODULE_INIT() { return chunker::init_module(env, exports); }
