// The result collection of a grep client's `query`: gathers the files and
// lines one workspace search reports, under fixed limits, keyed by the file's
// path relative to the requested path, and turns them at the end into the
// (optionally time-ordered) `QueryOutput` handed back to the host.
//
// Thread safety: `accept` and `is_full` may be called from any number of
// verification workers at once (the file map has its own mutex, the counters
// are atomic and checked without it, so a worker may record one line past a
// limit another worker just reached). `finish` is called once, after the
// search has ended; `close` from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index_query/records.hpp"

namespace varno {

enum class GrepSearchMode : std::uint8_t { Content = 0, Count = 1, FilesOnly = 2 };
enum class GrepSortOrder : std::uint8_t { Modified = 0, Accessed = 1, Created = 2, None = 3 };

// Absent or "none": no ordering. Fails with "invalid sort order".
std::expected<GrepSortOrder, std::string> parse_sort_order(const std::optional<std::string>& text);
// Absent or "content": content mode. Fails with the invalid-search-mode text.
std::expected<GrepSearchMode, std::string> parse_search_mode(const std::optional<std::string>& text);

struct GrepLimits {
  std::uint64_t max_total_lines = 2000;  // matched and context lines together
  std::uint64_t max_line_bytes = 1000;   // kept of one line's text
  std::uint64_t max_matched_lines = 2000;
  std::uint64_t max_files = 2000;
};

struct LineResult {
  std::string content;
  std::uint32_t line_number = 0;
  bool is_context = false;
  bool truncated = false;
  friend bool operator==(const LineResult&, const LineResult&) = default;
};

struct FileResult {
  std::string file;                              // relative to the requested path
  std::optional<std::vector<LineResult>> lines;  // content mode only
  std::optional<std::uint32_t> count;            // count mode only
};

struct QueryOutput {
  std::vector<FileResult> by_file;
  std::uint32_t total_files = 0;
  std::uint32_t total_lines = 0;          // content mode only, else 0
  std::uint32_t total_matched_lines = 0;  // content mode only, else 0
  bool truncated = false;
};

// `text` cut to at most `max_bytes`, ending on a character boundary.
std::string_view truncate_on_char_boundary(std::string_view text, std::size_t max_bytes);

class QueryCollector final : public RecordTarget {
 public:
  // `root` is the requested workspace path; reported paths are made relative
  // to it and paths outside it are left out.
  QueryCollector(std::string root, GrepLimits limits, GrepSearchMode mode, GrepSortOrder sort);

  bool wants_begin_end() const override { return true; }
  SinkFlow accept(const JsonMessage& message) override;
  // True once a limit is reached, or once closed (so that the search stops
  // early).
  bool is_full() const override;
  // For a caller that has given up on the search (its deadline passed)
  // while the search itself runs on: it takes nothing more and stops at its
  // next check.
  void close();

  // Empties the collector into the host's result.
  QueryOutput finish();

 private:
  struct Entry {
    std::vector<LineResult> lines;
    std::uint64_t count = 0;
    std::uint64_t time_key = 0;
  };

  SinkFlow on_begin(const JsonBegin& begin);
  SinkFlow on_line(const LineRecord& record, bool is_context);
  bool line_limit_reached() const;
  std::optional<std::string> relative_path(std::string_view path) const;
  std::uint64_t time_key(const std::optional<struct stat>& metadata) const;

  const std::string root_;
  const GrepLimits limits_;
  const GrepSearchMode mode_;
  const GrepSortOrder sort_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> files_;
  std::atomic<std::uint64_t> lines_{0};
  std::atomic<std::uint64_t> matched_lines_{0};
  std::atomic<std::uint64_t> file_count_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace varno
