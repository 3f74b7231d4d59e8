#include "tolmek_util/context.hpp"

#include "base/debug_quote.hpp"

#include <fmt/format.h>

#include <vector>

namespace tolmek_util {

namespace {

// Field values of a scope, in their debug forms (compact and alternate).
std::string optional_text(const std::optional<std::string>& value, bool alternate, std::string_view indent) {
  if (!value) return "None";
  if (!alternate) return "Some(" + base::debug_quote(*value) + ")";
  return fmt::format("Some(\n{}    {},\n{})", indent, base::debug_quote(*value), indent);
}

using DebugFields = std::vector<std::pair<std::string_view, std::string>>;

std::string named_fields(std::string_view name, const DebugFields& fields, bool alternate) {
  std::string out(name);
  out += alternate ? " {\n" : " { ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (alternate) out += fmt::format("    {}: {},\n", fields[i].first, fields[i].second);
    else out += fmt::format("{}{}: {}", i == 0 ? "" : ", ", fields[i].first, fields[i].second);
  }
  return out + (alternate ? "}" : " }");
}

}  // namespace

std::string debug_text(const ContextLimits& limits) {
  return fmt::format("ContextLimits {{ max_file_size: {}, max_total_size: {}, max_diff_size: {} }}",
                     limits.max_file_size, limits.max_total_size, limits.max_diff_size);
}

std::string_view content_source_name(ContentSource source) {
  return source == ContentSource::After ? "after" : "before";
}

std::string debug_text(const DiffScope& scope, bool alternate) {
  constexpr std::string_view kFieldIndent = "    ";
  if (const auto* w = std::get_if<WorktreeScope>(&scope))
    return named_fields("Worktree", DebugFields{{"base_sha", optional_text(w->base_sha, alternate, kFieldIndent)}},
                        alternate);
  if (const auto* c = std::get_if<CommitVsBaseScope>(&scope)) {
    return named_fields("CommitVsBase",
                        DebugFields{{"head_sha", base::debug_quote(c->head_sha)},
                         {"base_sha", optional_text(c->base_sha, alternate, kFieldIndent)}},
                        alternate);
  }
  const auto& single = std::get<SingleCommitScope>(scope);
  if (!alternate) return "SingleCommit(" + base::debug_quote(single.commit) + ")";
  return "SingleCommit(\n    " + base::debug_quote(single.commit) + ",\n)";
}

std::string_view log_name(const DiffScope& scope) {
  switch (scope.index()) {
    case 0: return "worktree";
    case 1: return "commit_vs_base";
    default: return "single_commit";
  }
}

}  // namespace tolmek_util
