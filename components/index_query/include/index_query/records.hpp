// Match and context records of a candidate search, in the message model of
// the command-line searcher's JSON output (begin, match, context, end), built
// as values; the service layer turns them into what the host receives.
//
// `JsonMatchSink` receives the line searcher's events for one candidate,
// finds the match positions inside each reported line, applies the per-file
// line limit and hands each record to a `RecordTarget`. One sink per
// candidate, used by one thread; the target is shared by every worker and
// must be thread-safe.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "regex_engine/regex_matcher.hpp"

namespace varno {

struct SubMatch {
  std::string match;  // the matched bytes, a slice of `lines`
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  friend bool operator==(const SubMatch&, const SubMatch&) = default;
};

// A match or context line.
struct LineRecord {
  std::optional<std::uint64_t> line_number;
  std::string lines;  // raw bytes, terminator included when the line has one
  std::vector<SubMatch> submatches;
  std::string path;
  std::uint64_t absolute_offset = 0;
  friend bool operator==(const LineRecord&, const LineRecord&) = default;
};

struct JsonBegin {
  std::string path;
  std::optional<struct stat> metadata;  // absent for a blob
};

struct SearchStats {
  std::chrono::nanoseconds elapsed{0};
  std::uint64_t searches = 0;
  std::uint64_t searches_with_match = 0;
  std::uint64_t bytes_searched = 0;
  std::uint64_t bytes_printed = 0;
  std::uint64_t matched_lines = 0;
  std::uint64_t matches = 0;
};

struct JsonEnd {
  std::string path;
  std::optional<std::uint64_t> binary_offset;  // always none: binary detection is off
  SearchStats stats;
};

struct JsonMatch : LineRecord {};
struct JsonContext : LineRecord {};

using JsonMessage = std::variant<JsonBegin, JsonEnd, JsonMatch, JsonContext>;

enum class SinkFlow : std::uint8_t { Continue, Stop };

// Where a sink's records go: the result collection of one query.
class RecordTarget {
 public:
  virtual ~RecordTarget() = default;
  // Collected targets receive begin and end records too; streamed ones only
  // match and context records.
  virtual bool wants_begin_end() const = 0;
  // Takes one record; Stop when the collection will take no more.
  virtual SinkFlow accept(const JsonMessage& message) = 0;
  // True once the collection has reached its limit.
  virtual bool is_full() const = 0;
};

struct SinkConfig {
  std::optional<std::uint64_t> max_lines;  // match records per file
  bool begin_end_for_every_file = false;
  RecordTarget* target = nullptr;
};

enum class ContextKind : std::uint8_t { Before, After, Other };

// Match positions inside one line (relative to the line start), appended to
// `out` (which is cleared first). `buffer` holds the line at `line_start` and
// `line_end` (terminator included).
void find_matches_in_context(const LineMatcher& matcher, std::string_view buffer, std::size_t line_start,
                             std::size_t line_end, std::vector<MatchSpan>& out);

std::vector<SubMatch> collect_submatches(std::string_view lines, const std::vector<MatchSpan>& positions);

class JsonMatchSink {
 public:
  // `positions` is the worker's reusable list; `metadata` is the opened file's.
  JsonMatchSink(std::string path, const LineMatcher& matcher, const SinkConfig& config,
                std::vector<MatchSpan>& positions, std::optional<struct stat> metadata = std::nullopt);

  // False when the file is not to be searched at all (max_lines 0).
  bool begin();
  // One matching line: `buffer[line_start, line_end)`.
  SinkFlow matched(std::string_view buffer, std::size_t line_start, std::size_t line_end, std::uint64_t line_number,
                   std::uint64_t absolute_offset, std::uint64_t after_context);
  SinkFlow context(std::string_view line, ContextKind kind, std::uint64_t line_number, std::uint64_t absolute_offset);
  void finish(std::uint64_t bytes_searched);

  const SearchStats& stats() const { return stats_; }

 private:
  bool send_begin();
  SinkFlow after_delivery(SinkFlow delivered) const;

  std::string path_;
  const LineMatcher& matcher_;
  SinkConfig config_;
  std::vector<MatchSpan>& positions_;
  std::optional<struct stat> metadata_;
  bool begun_ = false;
  std::uint64_t match_count_ = 0;
  std::uint64_t after_remaining_ = 0;
  std::chrono::steady_clock::time_point start_;
  SearchStats stats_;
};

}  // namespace varno
