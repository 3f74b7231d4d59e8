// The entry of one index query of a workspace: refuses at once while index
// work is pending (queueing one background refresh) or while a writer holds
// or awaits the index lock, answers that there is no index before the first
// bootstrap, and otherwise runs the search under the read lock.
//
// Also the resolution of a query's `filter_path` against the workspace root.
//
// Thread safety: runs on a thread of the blocking pool; never waits on the
// index lock. Any number of queries may run at once.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "varno/manager.hpp"
#include "varno/query_error.hpp"
#include "varno/query_options.hpp"

namespace varno {

struct IndexQuery {
  std::string query;
  QueryOptions options;
  std::shared_ptr<IndexManager> manager;
  std::size_t workers = 0;  // threads of the search pool (for the span)
  // The search over the current index; runs under the read lock.
  std::function<std::expected<void, QueryError>(const Index& index)> run;
  // Whether the result collection reached its limit.
  std::function<bool()> is_full;
};

// Success carries whether the collection reached its limit.
std::expected<bool, QueryError> query_with_json_callback(IndexQuery query);

// The absolute sub-path a query is restricted to, or none for the whole
// workspace. "." and ".." are resolved lexically first, then both sides
// canonically when the lexical test fails; a path outside the workspace
// places no restriction.
std::optional<std::filesystem::path> resolve_filter_path(const std::optional<std::string>& filter_path,
                                                         const std::filesystem::path& root);

}  // namespace varno
