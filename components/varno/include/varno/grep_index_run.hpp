// One grep query over a workspace's index, run under the index read lock:
// a file named by the path option is searched alone; otherwise the query is
// planned over the index's n-grams and the candidates are verified against
// the worktree files in parallel. An empty query with globs or a path lists
// the matching indexed files without reading them.
//
// Thread safety: runs on the calling thread, verification on `pool`; the
// index must stay alive and unchanged for the call.
#pragma once

#include <tbb/task_arena.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "varno/disk_index.hpp"
#include "varno/query_error.hpp"
#include "varno/query_options.hpp"
#include "varno/records.hpp"

namespace varno {

struct GrepIndexRun {
  const DiskIndex& index;
  std::filesystem::path root;  // the worktree the index covers
  tbb::task_arena& pool;       // the client's search pool
  std::size_t pool_threads = 1;
};

std::expected<void, QueryError> run_grep_index_query(const GrepIndexRun& run, const std::string& query,
                                                     const QueryOptions& options, RecordTarget& target);

// The absolute path a `filter_path` restricts the query to, or none: a
// relative path is taken from the root; "." and ".." are resolved lexically.
std::optional<std::filesystem::path> grep_filter_path(const std::optional<std::string>& filter_path,
                                                      const std::filesystem::path& root);

}  // namespace varno
