#include "varno/query_entry.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "base/log.hpp"
#include "varno/refresh.hpp"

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

}  // namespace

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
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  manager.events->trace(fmt::format("query '{}' completed in {}", query.query, format_duration(elapsed)));
  return query.is_full ? query.is_full() : false;
}

}  // namespace varno
