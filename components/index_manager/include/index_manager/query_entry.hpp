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

#include <sys/stat.h>
#include <tbb/task_arena.h>

#include "index_manager/manager.hpp"
#include "index_query/query_error.hpp"
#include "index_query/query_options.hpp"
#include "index_query/records.hpp"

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

// The result collection of one query, as the service layer implements it:
// match and context records through `RecordTarget`, and the files listed for
// an empty query. Called from the search pool's workers at once.
class QueryResults : public RecordTarget {
 public:
  // One listed file (`metadata` absent in bare mode or when unreadable).
  virtual SinkFlow accept_listed_file(const std::string& relative_path, const std::filesystem::path& full_path,
                                      const std::optional<struct stat>& metadata) = 0;
};

// The search of one query over `index`: the listing of an empty query, the
// direct search of a single file named by `filter_path`, or planning,
// candidate lookup and parallel verification on `search_pool`.
std::expected<void, QueryError> run_index_query(const Index& index, std::string_view query,
                                                const QueryOptions& options, QueryResults& results,
                                                tbb::task_arena& search_pool);

// The indexed files that `includes`, `excludes` and `filter_path` select, in
// document order; no contents are read.
std::expected<void, QueryError> list_files_with_glob(const Index& index, const QueryOptions& options,
                                                     QueryResults& results);

// Success carries whether the collection reached its limit.
std::expected<bool, QueryError> query_with_json_callback(IndexQuery query);

// The absolute sub-path a query is restricted to, or none for the whole
// workspace. "." and ".." are resolved lexically first, then both sides
// canonically when the lexical test fails; a path outside the workspace
// places no restriction.
std::optional<std::filesystem::path> resolve_filter_path(const std::optional<std::string>& filter_path,
                                                         const std::filesystem::path& root);

}  // namespace varno
