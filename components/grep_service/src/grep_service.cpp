#include "grep_service/grep_service.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/utf8.hpp"
#include "grep_service/grep_blocking.hpp"

namespace varno {

std::string classify_query_error(base::EventSink& events, const QueryError& error) {
  const auto kind = error.kind();
  if (kind == QueryError::Kind::NoIndex || kind == QueryError::Kind::Busy) {
    events.trace(
        fmt::format("native grep unavailable ({}); falling back to text search fallback", error.message()));
  } else {
    events.error(fmt::format("failed to run query: {}", error.message()));
  }
  switch (kind) {
    case QueryError::Kind::NoIndex: return "index_no_snapshot";
    case QueryError::Kind::Busy: return "index_busy";
    case QueryError::Kind::Unsupported:
    case QueryError::Kind::TooManyCasePermutations:
    case QueryError::Kind::Regex: return "unsupported_shape";
    case QueryError::Kind::Index: return "exec_failure";
  }
  return "exec_failure";
}

void ReasonCell::set(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  value_ = std::move(reason);
}

std::optional<std::string> ReasonCell::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(value_, std::nullopt);
}

void GrepService::set_workspaces(std::vector<std::shared_ptr<GrepWorkspace>> workspaces) {
  std::lock_guard lock(workspaces_mutex_);
  workspaces_ = std::move(workspaces);
}

std::vector<std::shared_ptr<GrepWorkspace>> GrepService::take_workspaces() {
  std::lock_guard lock(workspaces_mutex_);
  return std::exchange(workspaces_, {});
}

std::vector<std::shared_ptr<GrepWorkspace>> GrepService::workspaces() const {
  std::lock_guard lock(workspaces_mutex_);
  return workspaces_;
}

std::optional<std::shared_ptr<GrepWorkspace>> GrepService::workspace_for(
    const std::vector<std::shared_ptr<GrepWorkspace>>& list, std::string_view path) const {
  for (const auto& workspace : list) {
    if (lies_under(path, workspace->root())) return workspace;
  }
  return std::nullopt;
}

namespace {

using SearchResult = std::expected<bool, QueryError>;

}  // namespace

std::expected<std::optional<GrepQueryMap>, std::string> GrepService::query(const std::vector<std::string>& paths,
                                                                           const std::string& pattern,
                                                                           const GrepSearchOptions& options) {
  const auto sort = parse_sort_order(options.sort);
  if (!sort) return std::unexpected(sort.error());
  const auto mode = parse_search_mode(options.mode);
  if (!mode) return std::unexpected(mode.error());
  const QueryOptions query_options = query_options_from(options);
  last_unsupported_reason_.set(std::nullopt);

  const auto list = workspaces();
  GrepQueryMap results;
  bool started = false;
  for (const auto& path : paths) {
    auto workspace = workspace_for(list, path);
    if (!workspace) {
      events_->error(fmt::format("no index found for '{}'", path));
      last_unsupported_reason_.set("no_index");
      return std::nullopt;
    }
    if (filter_skips(options.path, path)) continue;
    started = true;
    const GrepLimits limits{.max_total_lines = 2000,
                            .max_line_bytes = 1000,
                            .max_matched_lines = options.max_results.value_or(kQueryMaxResultsDefault),
                            .max_files = 2000};
    auto collector = std::make_shared<QueryCollector>(path, limits, *mode, *sort);
    using Outcome = std::expected<QueryOutput, QueryError>;
    auto outcome = run_blocking_with_deadline<Outcome>(
        [workspace = *workspace, pattern, query_options, collector]() -> Outcome {
          auto searched = workspace->search(pattern, query_options, *collector);
          if (!searched) return std::unexpected(std::move(searched.error()));
          return collector->finish();
        },
        deadline_);
    if (std::holds_alternative<DeadlinePassed>(outcome)) {
      // Nobody waits for the search's result any more: it stops verifying.
      collector->close();
      events_->error("timed out");
      last_unsupported_reason_.set("timeout");
      return std::nullopt;
    }
    if (auto* failure = std::get_if<TaskFailure>(&outcome)) {
      events_->error(failure->message);
      last_unsupported_reason_.set("exec_failure");
      return std::nullopt;
    }
    auto& finished = std::get<Outcome>(outcome);
    if (!finished) {
      last_unsupported_reason_.set(classify_query_error(*events_, finished.error()));
      return std::nullopt;
    }
    results.insert_or_assign(path, std::move(*finished));
  }
  if (!started) {
    last_unsupported_reason_.set("no_overlap");
    return std::nullopt;
  }
  return results;
}

std::optional<bool> GrepService::query_with_callback(const std::string& path, const std::string& pattern,
                                                     const GrepSearchOptions& options, StreamDelivery deliver) {
  const QueryOptions query_options = query_options_from(options);
  const std::uint64_t limit = options.max_results.value_or(kStreamMaxResultsDefault);
  auto workspace = workspace_for(workspaces(), path);
  if (!workspace || filter_skips(options.path, path)) return std::nullopt;
  auto sink = std::make_shared<GrepStreamSink>(std::move(deliver), limit);
  auto outcome = run_blocking_with_deadline<SearchResult>(
      [workspace = *workspace, pattern, query_options, sink]() -> SearchResult {
        return workspace->search(pattern, query_options, *sink);
      },
      deadline_);
  if (std::holds_alternative<DeadlinePassed>(outcome)) {
    // The caller falls back to another search: records the abandoned one
    // finds later would reach it twice.
    sink->close();
    events_->error("timed out");
    return std::nullopt;
  }
  if (auto* failure = std::get_if<TaskFailure>(&outcome)) {
    events_->error(failure->message);
    return std::nullopt;
  }
  auto& finished = std::get<SearchResult>(outcome);
  if (!finished) {
    classify_query_error(*events_, finished.error());
    return std::nullopt;
  }
  return sink->is_full();
}

std::vector<WorkspaceIndexStatus> GrepService::workspace_statuses() {
  std::vector<WorkspaceIndexStatus> statuses;
  for (const auto& workspace : workspaces()) statuses.push_back(workspace->status());
  return statuses;
}

TrackedStateMap tracked_state_snapshot(const std::vector<std::shared_ptr<GrepWorkspace>>& workspaces) {
  TrackedStateMap states;
  for (const auto& workspace : workspaces) {
    if (!base::is_valid_utf8(workspace->root())) continue;
    TrackedState state;
    if (auto pending = workspace->pending_changes()) state.git_status = format_git_status(*pending);
    state.git_branch_name = workspace->branch_name();
    states.insert_or_assign(workspace->root(), std::move(state));
  }
  return states;
}

std::expected<TrackedStateMap, std::string> GrepService::tracked_state() {
  try {
    return tracked_state_snapshot(workspaces());
  } catch (const std::exception& error) {
    return std::unexpected(std::string("failed to compute tracked state in background: ") + error.what());
  }
}

void GrepService::file_event(WorkspaceChangeKind kind, const std::string& path) {
  if (auto workspace = workspace_for(workspaces(), path)) (*workspace)->file_event(kind, path);
}

void GrepService::warmup() {
  for (const auto& workspace : workspaces()) workspace->refresh();
}

}  // namespace varno
