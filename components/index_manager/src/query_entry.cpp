#include "index_manager/query_entry.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "base/log.hpp"
#include "ignore/gitignore.hpp"
#include "base/utf8.hpp"
#include "ngram_index/index_dir.hpp"
#include "index_query/query_exec.hpp"
#include "index_manager/refresh.hpp"
#include "index_query/search_matcher.hpp"
#include "git_access/repo_access.hpp"
#include "index_query/verify_candidates.hpp"
#include "base/duration.hpp"
#include "index_manager/bootstrap.hpp"

namespace varno {

namespace {

// The rest of `path` below `prefix`, component by component; none when
// `prefix` is not a prefix of it. Empty components (a trailing "/") are
// ignored on both sides.
std::optional<std::filesystem::path> remainder_below(const std::filesystem::path& prefix,
                                                     const std::filesystem::path& path) {
  auto p = path.begin();
  for (const auto& part : prefix) {
    if (part.empty()) continue;
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != part) return std::nullopt;
    ++p;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

std::filesystem::path joined(const std::filesystem::path& root, const std::filesystem::path& rest) {
  return rest.empty() ? root : root / rest;
}

// The include/exclude selection of a query.
class SelectionFilter final : public CandidateFilter {
 public:
  explicit SelectionFilter(ignore::GitignoreMatcher selection) : selection_(std::move(selection)) {}
  bool skips(const std::string& relative_path) const override {
    return selection_.selection_match(relative_path).is_ignore();
  }

 private:
  ignore::GitignoreMatcher selection_;
};

std::expected<std::optional<SelectionFilter>, QueryError> selection_filter(const std::filesystem::path& root,
                                                                           const QueryOptions& options) {
  if (options.includes.empty() && options.excludes.empty()) return std::nullopt;
  auto matchers = ignore::gitignore_from_patterns(root, options.includes, options.excludes);
  if (!matchers) return std::unexpected(QueryError::index(ErrorCause::from_message(matchers.error().message())));
  return SelectionFilter(std::move(matchers->selection));
}

// The file named by the sub-path relative to the root ("" when it does not
// lie below it or is not UTF-8), without trailing separators.
std::string relative_sub_path(const std::filesystem::path& root, const std::filesystem::path& sub_path) {
  auto rest = remainder_below(root, sub_path);
  if (!rest) return {};
  std::string rel = rest->generic_string();
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  if (!base::is_valid_utf8(rel)) return {};
  return rel;
}

bool is_blob_file_mode(std::uint32_t mode) { return mode == 0100644 || mode == 0100755; }

// Drops `seen` when it is still the current index, deletes the damaged
// directory and starts a new bootstrap, which builds a replacement. Queries
// meanwhile find no index. Only the first query to see the damage acts.
void discard_corrupt_index(const std::shared_ptr<IndexManager>& manager, const Index* seen,
                           const std::filesystem::path& directory) {
  std::unique_ptr<Index> dropped;
  {
    auto guard = manager->current.write();
    if (guard.value().get() != seen) return;
    dropped = std::move(guard.value());
  }
  dropped.reset();  // closes the files before they are deleted
  manager->events->error(fmt::format("index at '{}' is corrupt; rebuilding it", directory.string()));
  remove_disk_index(*manager, DiskIndexPath::from_index_dir(directory));
  manager->set_status(IndexStatus::Pending);
  {
    std::lock_guard lock(manager->last_bootstrap.mutex);
    manager->last_bootstrap.value = IndexBootstrapStatus::in_progress();
  }
  spawn_bootstrap_job(manager);
}

}  // namespace

std::expected<void, QueryError> list_files_with_glob(const Index& index, const QueryOptions& options,
                                                     QueryResults& results) {
  base::log::Span span("varno::query", "list_files_with_glob", {{"options", debug_string(options)}});
  const std::filesystem::path& root = index.root();
  const bool bare = index.is_bare();
  auto filter = selection_filter(root, options);
  if (!filter) return std::unexpected(std::move(filter.error()));
  const auto sub_path = resolve_filter_path(options.filter_path, root);
  auto documents = index.documents();
  while (auto document = documents->next()) {
    const std::string path(document->second);
    if (*filter && (*filter)->skips(path)) {
      LOG_TRACE("varno::query", "skip (glob_matcher)", {"path", path});
      continue;
    }
    const std::filesystem::path full = root / path;
    if (sub_path && !path_is_under(full, *sub_path)) {
      LOG_TRACE("varno::query", "skip (subpath)", {"path", path});
      continue;
    }
    std::optional<struct stat> metadata;
    if (!bare) {
      struct stat st {};
      if (::stat(full.c_str(), &st) == 0) {
        metadata = st;
      } else {
        LOG_DEBUG("varno::query", "metadata unavailable, emitting file anyway", {"path", path},
                  {"full_path", full.string()});
      }
    }
    if (results.accept_listed_file(path, full, metadata) == SinkFlow::Stop) break;
  }
  return {};
}

std::expected<void, QueryError> run_index_query(const Index& index, std::string_view query,
                                                const QueryOptions& options, QueryResults& results,
                                                tbb::task_arena& search_pool) {
  if (query.empty()) {
    if (options.includes.empty() && options.excludes.empty() && !options.filter_path) {
      return std::unexpected(QueryError::unsupported());
    }
    return list_files_with_glob(index, options, results);
  }
  auto matcher = build_search_matcher(query, options);
  if (!matcher) return std::unexpected(QueryError::index(std::move(matcher.error())));

  const std::filesystem::path& root = index.root();
  const bool bare = index.is_bare();
  const git::Oid commit{index.commit_id()};
  GitBlobSource blobs(nullptr, root, commit);
  auto filter = selection_filter(root, options);
  if (!filter) return std::unexpected(std::move(filter.error()));
  const auto sub_path = resolve_filter_path(options.filter_path, root);

  SearchContext context;
  context.bare = bare;
  context.sink.max_lines = options.max_lines;
  context.sink.target = &results;
  context.matcher = &*matcher;
  context.searcher.before_context = options.context_before;
  context.searcher.after_context = options.context_after;
  context.root = root;
  context.repository = &blobs;

  // A query naming one file searches it directly: no include/exclude test,
  // no plan (a pattern the index cannot plan is still answered).
  if (sub_path) {
    const std::string rel = relative_sub_path(root, *sub_path);
    if (!bare) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(*sub_path, ec)) {
        SearchContext single = context;
        single.repository = nullptr;
        VerifyWorker worker(single);
        search_candidate(single, worker, rel, *sub_path);
        return {};
      }
    } else if (!rel.empty()) {
      if (auto handle = git::thread_repository(nullptr, root, commit)) {
        auto entry = git::lookup_tree_entry(*handle, rel);
        if (entry && is_blob_file_mode(entry->mode)) {
          VerifyWorker worker(context);
          search_candidate(context, worker, rel, *sub_path);
          return {};
        }
      }
    }
  }

  auto candidates = find_candidates(index, query, options);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  if (*filter) context.filter = &**filter;
  context.sub_path = sub_path;
  IndexCandidatePaths paths(index);
  if (auto verified = verify_candidates(candidate_sequence(*candidates), paths, context, options.index_query_threads,
                                        search_pool);
      !verified) {
    return std::unexpected(QueryError::index(ErrorCause::from_message(std::move(verified.error()))));
  }
  return {};
}

std::optional<std::filesystem::path> resolve_filter_path(const std::optional<std::string>& filter_path,
                                                         const std::filesystem::path& root) {
  if (!filter_path) return std::nullopt;
  const std::filesystem::path given(*filter_path);
  const std::filesystem::path candidate = given.is_absolute() ? given : root / given;
  if (auto rest = remainder_below(root.lexically_normal(), candidate.lexically_normal())) return joined(root, *rest);
  std::error_code root_ec;
  std::error_code path_ec;
  const auto canonical_root = std::filesystem::canonical(root, root_ec);
  const auto canonical_path = std::filesystem::canonical(candidate, path_ec);
  if (root_ec || path_ec) return std::nullopt;
  if (auto rest = remainder_below(canonical_root, canonical_path)) return joined(root, *rest);
  return std::nullopt;
}

std::expected<bool, QueryError> query_with_json_callback(IndexQuery query) {
  IndexManager& manager = *query.manager;
  base::log::Span span("varno::manager", "query_with_json_callback",
                       {{"query_str", query.query},
                        {"options", debug_string(query.options)},
                        {"workers", query.workers}});
  if (manager.pending.has_pending()) {
    manager.events->trace(fmt::format("query '{}' is waiting on pending index work; returning busy", query.query));
    queue_refresh(query.manager);
    return std::unexpected(QueryError::busy());
  }
  auto read = manager.current.try_read();
  if (read.outcome != IndexLock::TryRead::Acquired) return std::unexpected(QueryError::busy());
  const Index* index = read.guard->get();
  if (index == nullptr) {
    // Taken out by a refresh that will put it (or a rebuilt one) back.
    if (manager.index_taken_out.load(std::memory_order_acquire) > 0) return std::unexpected(QueryError::busy());
    return std::unexpected(QueryError::no_index());
  }

  manager.events->trace(fmt::format("query '{}' (literal={}, case_insensitive={})", query.query,
                                    query.options.literal, query.options.case_insensitive));
  const auto started = std::chrono::steady_clock::now();
  std::expected<void, QueryError> outcome;
  {
    base::log::Span run_span("varno::query", "run_index_query",
                             {{"query_str", query.query}, {"options", debug_string(query.options)}});
    outcome = query.run(*index);
  }
  if (!outcome) {
    if (outcome.error().kind() == QueryError::Kind::Index) {
      if (auto corrupt = index->base().corrupt_directory()) {
        read.guard.reset();
        discard_corrupt_index(query.manager, index, *corrupt);
        return std::unexpected(QueryError::no_index());
      }
    }
    return std::unexpected(std::move(outcome.error()));
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  manager.events->trace(fmt::format("query '{}' completed in {}", query.query, base::format_duration(elapsed)));
  return query.is_full ? query.is_full() : false;
}

}  // namespace varno
