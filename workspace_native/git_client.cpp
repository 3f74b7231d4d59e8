#include "git_client.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/poison_mutex.hpp"
#include "base/runtime.hpp"
#include "git_access/commit_queries.hpp"
#include "git_access/git_oid.hpp"
#include "git_access/git_repository.hpp"
#include "local_tolmek_context_convert.hpp"
#include "napi_bridge/client_jobs.hpp"
#include "napi_bridge/fields.hpp"
#include "napi_bridge/frame.hpp"
#include "napi_bridge/member.hpp"
#include "napi_bridge/promise.hpp"

namespace workspace_native::git_client {

namespace {

using napi_bridge::NativeError;
using tolmek::Converted;
namespace git = varno::git;

constexpr const char* kClassName = "GitClient";

using RepoCell = base::PoisonMutex<git::Repository>;

struct GitClientObject {
  std::shared_ptr<RepoCell> repo;
  napi_bridge::ClientJobs jobs = napi_bridge::new_client_jobs();
};

template <typename T>
using BodyResult = std::expected<T, NativeError>;

NativeError lock_failure(const base::PoisonError& error) {
  return NativeError::generic("Failed to lock repo: " + error.message());
}

// Test hook: a body whose name is in DORVIL_GIT_CLIENT_TEST_PANIC fails
// unexpectedly while it holds the repository mutex.
void test_panic_point(std::string_view body) {
  const char* names = std::getenv("DORVIL_GIT_CLIENT_TEST_PANIC");
  if (names != nullptr && std::string_view(names) == body) base::panic("test panic while holding the repository");
}

// Test hook: a body named by DORVIL_GIT_CLIENT_TEST_STALL ("body:path")
// first reads the file at path to its end, as a call stuck on a file that
// never answers does, until the test lets it go.
void test_stall_point(std::string_view body) {
  const char* hook = std::getenv("DORVIL_GIT_CLIENT_TEST_STALL");
  if (hook == nullptr) return;
  const std::string_view spec(hook);
  const auto colon = spec.find(':');
  if (colon == std::string_view::npos || spec.substr(0, colon) != body) return;
  std::ifstream stalled{std::string(spec.substr(colon + 1))};
  stalled.ignore(std::numeric_limits<std::streamsize>::max());
}

// The frame of the queries: every failure inside, a broken invariant
// included, becomes a rejection text; a failure that unwinds through the
// guard poisons the mutex.
template <typename T, typename Work>
BodyResult<T> guarded(const char* body, Work work) {
  try {
    return work();
  } catch (...) {
    return std::unexpected(NativeError::generic(fmt::format("Panic occurred in {}", body)));
  }
}

// Locks, runs `query` on the repository and turns its error into its text.
template <typename T, typename Query>
BodyResult<T> locked_query(RepoCell& cell, const char* body, Query query) {
  return guarded<T>(body, [&]() -> BodyResult<T> {
    auto guard = cell.lock();
    if (!guard) return std::unexpected(lock_failure(guard.error()));
    test_panic_point(body);
    auto result = query(***guard);
    if (!result) return std::unexpected(NativeError::generic(std::move(result.error().text)));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
  });
}

using Chain = std::vector<git::CommitChainEntry>;

BodyResult<Chain> get_commit_chain(RepoCell& cell, const git::Oid& start, std::int32_t count, bool with_files) {
  constexpr const char* kBody = "get_commit_chain";
  return guarded<Chain>(kBody, [&]() -> BodyResult<Chain> {
    test_stall_point(kBody);
    Chain chain;
    git::Oid id = start;
    // Kept down the whole chain: the parent's trees a commit's comparison
    // reads are the new side of the next commit's.
    std::optional<git::ChainFiles> files;
    if (with_files) files.emplace();
    for (std::int32_t n = 0; n < count; ++n) {
      {
        auto guard = cell.lock();
        if (!guard) return std::unexpected(NativeError::generic("Failed to get commit data: " + lock_failure(guard.error()).reason));
        test_panic_point(kBody);
        auto entry = git::commit_chain_entry(***guard, id, files ? &*files : nullptr);
        if (!entry) return std::unexpected(NativeError::generic("Failed to get commit data: " + entry.error().text));
        chain.push_back(std::move(*entry));
      }
      // The lock is released between two commits, so that other queries of
      // this client may run meanwhile; the next commit is the first parent
      // the entry lists.
      const std::vector<std::string>& parents = chain.back().parents;
      if (parents.empty()) break;
      id = git::Oid::from_hex(parents.front()).value();
    }
    return chain;
  });
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs `body` on the runtime's blocking pool: libgit2 reads files and may
// wait on them, which must never hold one of the runtime's workers.
template <typename T, typename Body, typename ToJs>
napi_value start(napi_env env, napi_value self, Body body, ToJs to_js) {
  base::rt::JobLane::Enter lane(napi_bridge::client_jobs_of<GitClientObject>(env, self, kClassName));
  return napi_bridge::spawn_blocking_async<T>(env, self, std::move(body),
                                              [to_js](napi_env e, T value) { return to_js(e, std::move(value)); });
}

Converted<std::shared_ptr<RepoCell>> repo_of(napi_env env, napi_value self) {
  auto object = napi_bridge::unwrap<GitClientObject>(env, self, kClassName);
  if (!object) return std::unexpected(object.error());
  return (*object)->repo;
}

// A commit id argument: exactly 40 hexadecimal digits, else none (the call
// then rejects before any work). A value that is not a string fails as any
// string argument does. The length is asked first, so that a huge string is
// never copied.
Converted<std::optional<git::Oid>> commit_id_from_js(napi_env env, napi_value value) {
  constexpr std::size_t kDigits = 2 * git::Oid::kSize;
  std::size_t units = 0;
  if (napi_get_value_string_utf16(env, value, nullptr, 0, &units) != napi_ok) {
    auto text = napi_bridge::to_string_value(env, value);  // its conversion error
    return std::unexpected(text ? NativeError::generic("Failed to read napi string") : text.error());
  }
  if (units != kDigits) return std::optional<git::Oid>();
  // Forty UTF-16 units are at most 120 bytes of UTF-8; anything past the
  // 40th byte is not a digit anyway.
  char digits[kDigits + 2] = {};
  std::size_t length = 0;
  if (napi_get_value_string_utf8(env, value, digits, sizeof digits, &length) != napi_ok)
    return std::unexpected(NativeError::generic("Failed to read napi string"));
  return git::Oid::from_hex(std::string_view(digits, length));
}

// A promise already rejected with "invalid commit id".
Converted<napi_value> invalid_commit_id(napi_env env) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  if (napi_create_promise(env, &deferred, &promise) != napi_ok)
    return std::unexpected(tolmek::host_failure(env, "Failed to create a promise"));
  if (napi_reject_deferred(env, deferred, napi_bridge::error_to_js(env, NativeError::generic("invalid commit id"))) != napi_ok)
    return std::unexpected(tolmek::host_failure(env, "Failed to reject a promise"));
  return promise;
}

Converted<bool> with_files_from_js(napi_env env, napi_value value) {
  std::int32_t number = 0;
  auto converted = napi_bridge::to_i32(env, value);
  if (!converted) {
    return std::unexpected(NativeError::from_status(
        converted.error().status,
        fmt::format("Failed to convert napi value into enum `CommitChainGetFiles`. {}", converted.error().reason)));
  }
  number = *converted;
  if (number == 0) return true;
  if (number == 1) return false;
  return std::unexpected(NativeError::from_status(
      napi_invalid_arg, fmt::format("value `{}` does not match any variant of enum `CommitChainGetFiles`", number)));
}

Converted<napi_value> i32_to_js(napi_env env, std::int32_t value) {
  napi_value out = nullptr;
  if (napi_create_int32(env, value, &out) != napi_ok) return std::unexpected(tolmek::host_failure(env, "Failed to create napi number"));
  return out;
}

Converted<napi_value> f64_to_js(napi_env env, double value) {
  napi_value out = nullptr;
  if (napi_create_double(env, value, &out) != napi_ok) return std::unexpected(tolmek::host_failure(env, "Failed to create napi number"));
  return out;
}

Converted<napi_value> i64_to_js(napi_env env, std::int64_t value) {
  napi_value out = nullptr;
  if (napi_create_int64(env, value, &out) != napi_ok) return std::unexpected(tolmek::host_failure(env, "Failed to create napi number"));
  return out;
}

Converted<napi_value> null_value(napi_env env) {
  napi_value out = nullptr;
  if (napi_get_null(env, &out) != napi_ok) return std::unexpected(tolmek::host_failure(env, "Failed to get null"));
  return out;
}

Converted<napi_value> chain_to_js(napi_env env, const Chain& chain) {
  using namespace tolmek;
  auto array = new_array(env, chain.size());
  if (!array) return array;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const git::CommitChainEntry& entry = chain[i];
    auto object = new_object(env);
    if (!object) return object;
    DORVIL_TRY(set_property(env, *object, "sha", text_to_js(env, entry.sha)));
    DORVIL_TRY(set_property(env, *object, "date", f64_to_js(env, entry.date)));
    DORVIL_TRY(set_property(env, *object, "message", text_to_js(env, entry.message)));
    DORVIL_TRY(set_property(env, *object, "author", text_to_js(env, entry.author)));
    DORVIL_TRY(set_property(env, *object, "parents", string_list_to_js(env, entry.parents)));
    auto files = new_array(env, entry.files.size());
    if (!files) return files;
    for (std::size_t f = 0; f < entry.files.size(); ++f) {
      const git::CommitFileEntry& file = entry.files[f];
      auto item = new_object(env);
      if (!item) return item;
      DORVIL_TRY(set_property(env, *item, "from", text_to_js(env, file.from)));
      DORVIL_TRY(set_property(env, *item, "to", text_to_js(env, file.to)));
      DORVIL_TRY(set_property(env, *item, "additions", i32_to_js(env, file.additions)));
      DORVIL_TRY(set_property(env, *item, "deletions", i32_to_js(env, file.deletions)));
      DORVIL_TRY(set_property(env, *item, "status", i32_to_js(env, static_cast<std::int32_t>(file.status))));
      DORVIL_TRY(set_element(env, *files, f, item));
    }
    DORVIL_TRY(set_property(env, *object, "files", files));
    DORVIL_TRY(set_element(env, *array, i, object));
  }
  return array;
}

Converted<napi_value> verify_data_to_js(napi_env env, const git::CommitVerifyData& data) {
  using namespace tolmek;
  auto object = new_object(env);
  if (!object) return object;
  DORVIL_TRY(set_property(env, *object, "commitTime", i64_to_js(env, data.commit_time)));
  DORVIL_TRY(set_property(env, *object, "fileContent", text_to_js(env, data.file_content)));
  DORVIL_TRY(set_property(env, *object, "filePath", text_to_js(env, data.file_path)));
  return object;
}

napi_value js_constructor(napi_env env, napi_callback_info info) {
  return napi_bridge::member(env, info, 1, [&](napi_bridge::CallFrame& call) -> Converted<napi_value> {
    auto path = napi_bridge::to_string_value(env, call.args[0]);
    if (!path) return std::unexpected(path.error());
    auto repo = git::open_repository(*path);
    if (!repo) {
      if (repo.error().not_regular_file) return std::unexpected(NativeError::generic(repo.error().text));
      return std::unexpected(NativeError::generic(fmt::format("Failed to open repository at {}", *path)));
    }
    auto object = std::make_unique<GitClientObject>(GitClientObject{std::make_shared<RepoCell>(std::move(*repo))});
    auto wrapped = napi_bridge::wrap(env, call.self, std::move(object));
    if (!wrapped) return std::unexpected(wrapped.error());
    return call.self;
  });
}

napi_value js_get_commit_chain(napi_env env, napi_callback_info info) {
  return napi_bridge::member(env, info, 3, [&](napi_bridge::CallFrame& call) -> Converted<napi_value> {
    auto repo = repo_of(env, call.self);
    if (!repo) return std::unexpected(repo.error());
    auto start_id = commit_id_from_js(env, call.args[0]);
    if (!start_id) return std::unexpected(start_id.error());
    auto count = napi_bridge::to_i32(env, call.args[1]);
    if (!count) return std::unexpected(count.error());
    auto with_files = with_files_from_js(env, call.args[2]);
    if (!with_files) return std::unexpected(with_files.error());
    if (!*start_id) return invalid_commit_id(env);
    return start<Chain>(
        env, call.self,
        [repo = *repo, id = **start_id, n = *count, files = *with_files] {
          if (n <= 0) return BodyResult<Chain>(Chain{});
          return get_commit_chain(*repo, id, n, files);
        },
        [](napi_env e, Chain chain) { return chain_to_js(e, chain); });
  });
}

napi_value js_get_commit_verify_data(napi_env env, napi_callback_info info) {
  return napi_bridge::member(env, info, 1, [&](napi_bridge::CallFrame& call) -> Converted<napi_value> {
    auto repo = repo_of(env, call.self);
    if (!repo) return std::unexpected(repo.error());
    auto id = commit_id_from_js(env, call.args[0]);
    if (!id) return std::unexpected(id.error());
    if (!*id) return invalid_commit_id(env);
    return start<git::CommitVerifyData>(
        env, call.self,
        [repo = *repo, id = **id] {
          return locked_query<git::CommitVerifyData>(*repo, "get_commit_verify_data", [&](git_repository& r) {
            return git::commit_verify_data(r, id);
          });
        },
        [](napi_env e, git::CommitVerifyData data) { return verify_data_to_js(e, data); });
  });
}

napi_value js_get_repo_head_sha(napi_env env, napi_callback_info info) {
  return napi_bridge::member(env, info, 0, [&](napi_bridge::CallFrame& call) -> Converted<napi_value> {
    auto repo = repo_of(env, call.self);
    if (!repo) return std::unexpected(repo.error());
    using Head = std::optional<std::string>;
    return start<Head>(
        env, call.self,
        [repo = *repo] {
          return locked_query<Head>(*repo, "get_repo_head_sha", [](git_repository& r) { return git::repo_head_sha(r); });
        },
        [](napi_env e, Head head) { return head ? tolmek::text_to_js(e, *head) : null_value(e); });
  });
}

napi_value js_get_total_commit_count(napi_env env, napi_callback_info info) {
  return napi_bridge::member(env, info, 0, [&](napi_bridge::CallFrame& call) -> Converted<napi_value> {
    auto repo = repo_of(env, call.self);
    if (!repo) return std::unexpected(repo.error());
    return start<std::int32_t>(
        env, call.self,
        [repo = *repo] {
          return locked_query<std::int32_t>(*repo, "get_total_commit_count",
                                            [](git_repository& r) { return git::total_commit_count(r); });
        },
        [](napi_env e, std::int32_t count) { return i32_to_js(e, count); });
  });
}

napi_value js_get_verify_commit(napi_env env, napi_callback_info info) {
  return napi_bridge::member(env, info, 0, [&](napi_bridge::CallFrame& call) -> Converted<napi_value> {
    auto repo = repo_of(env, call.self);
    if (!repo) return std::unexpected(repo.error());
    return start<std::string>(
        env, call.self,
        [repo = *repo] {
          return locked_query<std::string>(*repo, "get_verify_commit",
                                           [](git_repository& r) { return git::verify_commit(r, now_seconds()); });
        },
        [](napi_env e, std::string id) { return tolmek::text_to_js(e, id); });
  });
}

struct Nothing {};

napi_value js_throw_if_commit_doesnt_exist(napi_env env, napi_callback_info info) {
  return napi_bridge::member(env, info, 1, [&](napi_bridge::CallFrame& call) -> Converted<napi_value> {
    auto repo = repo_of(env, call.self);
    if (!repo) return std::unexpected(repo.error());
    auto id = commit_id_from_js(env, call.args[0]);
    if (!id) return std::unexpected(id.error());
    if (!*id) return invalid_commit_id(env);
    return start<Nothing>(
        env, call.self,
        [repo = *repo, id = **id] {
          return locked_query<Nothing>(*repo, "throw_if_commit_doesnt_exist", [&](git_repository& r) -> git::GitResult<Nothing> {
            auto exists = git::commit_exists(r, id);
            if (!exists) return std::unexpected(std::move(exists.error()));
            return Nothing{};
          });
        },
        [](napi_env e, Nothing) -> Converted<napi_value> { return napi_bridge::undefined_value(e); });
  });
}

}  // namespace

napi_bridge::ClassRecord git_client_class() {
  napi_bridge::ClassRecord record;
  record.name = kClassName;
  record.properties = {
      napi_bridge::PropertyRecord{"constructor", &js_constructor, napi_default, true},
      napi_bridge::PropertyRecord{"getCommitChain", &js_get_commit_chain},
      napi_bridge::PropertyRecord{"getCommitVerifyData", &js_get_commit_verify_data},
      napi_bridge::PropertyRecord{"getRepoHeadSha", &js_get_repo_head_sha},
      napi_bridge::PropertyRecord{"getTotalCommitCount", &js_get_total_commit_count},
      napi_bridge::PropertyRecord{"getVerifyCommit", &js_get_verify_commit},
      napi_bridge::PropertyRecord{"throwIfCommitDoesntExist", &js_throw_if_commit_doesnt_exist},
  };
  return record;
}

}  // namespace workspace_native::git_client
