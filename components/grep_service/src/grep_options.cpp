#include "grep_service/grep_options.hpp"

namespace varno {

QueryOptions query_options_from(const GrepSearchOptions& options) {
  QueryOptions query;
  query.literal = options.literal.value_or(true);
  query.case_insensitive = options.case_insensitive.value_or(false);
  query.whole_word = options.whole_word.value_or(false);
  query.multiline = options.multiline.value_or(false);
  query.context_before = options.context.value_or(options.context_before.value_or(0));
  query.context_after = options.context.value_or(options.context_after.value_or(0));
  query.max_lines = options.max_lines_per_file.value_or(100);
  query.filter_path = options.path;
  query.includes = options.includes.value_or(std::vector<std::string>{});
  query.excludes = options.excludes.value_or(std::vector<std::string>{});
  query.index_query_threads = 8;
  return query;
}

bool lies_under(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (!path.starts_with(root)) return false;
  if (path.size() == root.size() || root == "/") return true;
  return path[root.size()] == '/';
}

std::optional<std::size_t> find_workspace(const std::vector<std::string>& roots, std::string_view path) {
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (lies_under(path, roots[i])) return i;
  }
  return std::nullopt;
}

bool filter_skips(const std::optional<std::string>& filter, std::string_view requested) {
  if (!filter || filter->empty() || !filter->starts_with('/')) return false;
  return !lies_under(*filter, requested) && !lies_under(requested, *filter);
}

}  // namespace varno
