/*
 * Prepares the glob filter and the path restriction first, since both the listing and the search
 * use them, then takes one of three routes. An empty query walks the index's documents and emits a
 * begin record for each match. A path naming a regular file goes straight to one verification
 * worker. Any other query gets its candidates from the index and verifies them on the pool.
 * Results reach the caller through the target; the return value carries only failure.
 */
#include "varno/grep_index_run.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/log.hpp"
#include "ignore/gitignore.hpp"
#include "varno/query_exec.hpp"
#include "varno/regex_matcher.hpp"
#include "varno/verify_candidates.hpp"

namespace varno {

namespace {

// Include globs select, exclude globs win over them; relative paths.
class GlobFilter final : public CandidateFilter {
 public:
  explicit GlobFilter(ignore::GitignoreMatcher selection) : selection_(std::move(selection)) {}
  bool skips(const std::string& relative_path) const override {
    return selection_.selection_match(relative_path).is_ignore();
  }

 private:
  ignore::GitignoreMatcher selection_;
};

// None has two meanings here: no globs were given, or the patterns failed to compile and `error`
// is set. The caller has to look at `error` before treating none as "no filter".
std::optional<GlobFilter> make_glob_filter(const std::filesystem::path& root, const QueryOptions& options,
                                           std::optional<QueryError>& error) {
  if (options.includes.empty() && options.excludes.empty()) return std::nullopt;
  auto matchers = ignore::gitignore_from_patterns(root, options.includes, options.excludes);
  if (!matchers) {
    error = QueryError::index(ErrorCause::from_message(matchers.error().to_string()));
    return std::nullopt;
  }
  return GlobFilter(std::move(matchers->selection));
}

std::optional<struct stat> file_metadata(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::expected<void, QueryError> list_files_with_glob(const GrepIndexRun& run, const QueryOptions& options,
                                                     const GlobFilter* filter,
                                                     const std::optional<std::filesystem::path>& sub_path,
                                                     RecordTarget& target) {
  base::log::Span span("varno::query", "list_files_with_glob", {{"options", debug_string(options)}});
  auto documents = run.index.documents();
  while (auto document = documents->next()) {
    const std::string relative(document->second);
    if (filter && filter->skips(relative)) {
      LOG_TRACE("varno::query", "skip (glob_matcher)", {"path", relative});
      continue;
    }
    const std::filesystem::path full = run.root / relative;
    if (sub_path && !path_is_under(full, *sub_path)) {
      LOG_TRACE("varno::query", "skip (subpath)", {"path", relative});
      continue;
    }
    // Stat comes after both skip tests, so rejected documents cost no system call. A file that
    // cannot be examined is still listed, just without metadata.
    auto metadata = file_metadata(full);
    if (!metadata) {
      LOG_DEBUG("varno::query", "metadata unavailable, emitting file anyway", {"path", relative},
                {"full_path", full.string()});
    }
    // A target that asks to stop ends the listing early, and that still counts as success.
    if (target.accept(JsonBegin{full.string(), metadata}) == SinkFlow::Stop) break;
  }
  return {};
}

}  // namespace

std::optional<std::filesystem::path> grep_filter_path(const std::optional<std::string>& filter_path,
                                                      const std::filesystem::path& root) {
  if (!filter_path || filter_path->empty()) return std::nullopt;
  const std::filesystem::path given(*filter_path);
  // Normalizing keeps a trailing slash, which the loop strips: with root `/w`, `src/../lib/`
  // becomes `/w/lib/` and then `/w/lib`. The root directory `/` has no relative part, so the loop
  // ends there.
  std::filesystem::path full = (given.is_absolute() ? given : root / given).lexically_normal();
  while (full.has_relative_path() && !full.has_filename()) full = full.parent_path();
  if (!path_is_under(full, root.lexically_normal())) return std::nullopt;
  return full;
}

std::expected<void, QueryError> run_grep_index_query(const GrepIndexRun& run, const std::string& query,
                                                     const QueryOptions& options, RecordTarget& target) {
  std::optional<QueryError> glob_error;
  auto filter = make_glob_filter(run.root, options, glob_error);
  if (glob_error) return std::unexpected(*glob_error);
  const auto sub_path = grep_filter_path(options.filter_path, run.root);

  if (query.empty()) {
    // The option itself is tested, not `sub_path`, so a path that resolved to no restriction still
    // allows a listing.
    if (!filter && !options.filter_path) return std::unexpected(QueryError::unsupported());
    return list_files_with_glob(run, options, filter ? &*filter : nullptr, sub_path, target);
  }

  auto matcher = build_search_matcher(query, options);
  if (!matcher) return std::unexpected(QueryError::index(matcher.error()));
  // The context points at the target, matcher and filter instead of owning them, so these must
  // stay in place until the search ends.
  SearchContext context;
  context.sink = SinkConfig{.max_lines = options.max_lines, .begin_end_for_every_file = false, .target = &target};
  context.matcher = &*matcher;
  context.searcher = SearcherConfig{options.context_before, options.context_after};
  context.root = run.root;
  context.filter = filter ? &*filter : nullptr;
  context.sub_path = sub_path;

  // A path naming one regular file is searched alone, whatever the index
  // holds for it.
  if (sub_path) {
    // A directory, or a path that stat cannot reach, falls through to the index search, where
    // `sub_path` still travels in the context.
    struct stat st{};
    if (::stat(sub_path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      VerifyWorker worker(context);
      search_candidate(context, worker, sub_path->lexically_relative(run.root).string(), *sub_path);
      return {};
    }
  }

  auto candidates = find_candidates(run.index, query, options);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  IndexCandidatePaths paths(run.index);
  // The smaller of the two limits wins, but at least one worker remains: 8 pool threads with a
  // setting of 4 give 4, and a setting of 0 gives 1.
  const std::size_t workers =
      std::max<std::size_t>(1, std::min<std::size_t>(run.pool_threads, options.index_query_threads));
  verify_candidates(candidate_sequence(*candidates), paths, context, workers, run.pool);
  return {};
}

}  // namespace varno
