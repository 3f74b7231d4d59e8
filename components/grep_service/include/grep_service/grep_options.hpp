// The editor's search options as a native record, and the rules that turn
// them into an index query: option defaults, which workspace answers a path,
// and which requested paths a `path` option leaves out.
//
// Plain values and pure functions: use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index_query/query_options.hpp"

namespace varno {

// Every field absent unless the host gave it.
struct GrepSearchOptions {
  std::optional<bool> literal;
  std::optional<bool> case_insensitive;
  std::optional<bool> whole_word;
  std::optional<bool> multiline;
  std::optional<std::uint32_t> max_lines_per_file;
  std::optional<std::string> sort;
  std::optional<std::uint32_t> context;
  std::optional<std::uint32_t> context_before;
  std::optional<std::uint32_t> context_after;
  std::optional<std::vector<std::string>> includes;
  std::optional<std::vector<std::string>> excludes;
  std::optional<std::string> path;
  std::optional<std::uint32_t> max_results;
  std::optional<std::string> mode;
};

inline constexpr std::uint64_t kQueryMaxResultsDefault = 2000;
inline constexpr std::uint64_t kStreamMaxResultsDefault = 20000;

// Defaults: literal, case-sensitive, 100 lines per file, no context;
// `context` sets both sides.
QueryOptions query_options_from(const GrepSearchOptions& options);

// Whether `path` equals `root` or continues it after a separator.
bool lies_under(std::string_view path, std::string_view root);

// Index of the first root `path` lies under, in list order.
std::optional<std::size_t> find_workspace(const std::vector<std::string>& roots, std::string_view path);

// Whether a `path` option leaves the requested path out: only an absolute
// filter that neither lies under the requested path nor contains it does.
bool filter_skips(const std::optional<std::string>& filter, std::string_view requested);

}  // namespace varno
