#include "index_query/query_options.hpp"

#include <fmt/format.h>

namespace varno {

namespace {

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted(items[i]);
  }
  return out + "]";
}

}  // namespace

std::string debug_string(const QueryOptions& o) {
  return fmt::format(
      "QueryOptions {{ literal: {}, case_insensitive: {}, whole_word: {}, multiline: {}, context_before: {}, "
      "context_after: {}, max_lines: {}, filter_path: {}, includes: {}, excludes: {}, index_query_threads: {} }}",
      o.literal, o.case_insensitive, o.whole_word, o.multiline, o.context_before, o.context_after,
      o.max_lines ? fmt::format("Some({})", *o.max_lines) : std::string("None"),
      o.filter_path ? fmt::format("Some({})", quoted(*o.filter_path)) : std::string("None"), list(o.includes),
      list(o.excludes), o.index_query_threads);
}

}  // namespace varno
