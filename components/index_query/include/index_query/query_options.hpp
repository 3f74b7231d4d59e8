// Options of one index query, built by the service layer from the editor's
// search options and read, never changed, by planning, verification, output
// and the query entry. Plain value: copy it into the query's task and read it
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varno {

struct QueryOptions {
  bool literal = true;            // the query text is a literal, not a pattern
  bool case_insensitive = false;  // letters match in any case
  bool whole_word = false;        // a match may not touch a word character
  bool multiline = false;         // ^ and $ match at line boundaries
  std::uint64_t context_before = 0;
  std::uint64_t context_after = 0;
  std::optional<std::uint64_t> max_lines = 100;  // match lines reported per file
  std::optional<std::string> filter_path;        // one file, or the files under one directory
  std::vector<std::string> includes;             // glob texts; empty: every file
  std::vector<std::string> excludes;             // glob texts
  std::uint64_t index_query_threads = 8;         // most verification workers
};

// "QueryOptions { literal: true, ... }" with every field in declaration order.
std::string debug_string(const QueryOptions& options);

}  // namespace varno
