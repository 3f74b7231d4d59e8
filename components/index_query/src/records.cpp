#include "index_query/records.hpp"

#include <algorithm>

namespace varno {

void find_matches_in_context(const LineMatcher& matcher, std::string_view buffer, std::size_t line_start,
                             std::size_t line_end, std::vector<MatchSpan>& out) {
  out.clear();
  std::size_t cut = line_end;
  if (cut > line_start && buffer[cut - 1] == '\n') --cut;
  // Each line is its own haystack, as when the line was found.
  std::string_view line = buffer.substr(line_start, cut - line_start);
  std::size_t pos = 0;
  std::optional<std::size_t> last_end;
  while (pos <= line.size()) {
    std::optional<MatchSpan> m = matcher.find(line, pos);
    if (!m) break;
    if (m->start == m->end) {
      if (last_end && m->start == *last_end) {
        pos = m->start + 1;
        continue;
      }
      out.push_back({m->start, m->end});
      pos = m->end + 1;
    } else {
      out.push_back({m->start, m->end});
      pos = m->end;
    }
    last_end = m->end;
  }
  // An empty match after the last byte of an unterminated line is not a
  // position inside the line.
  if (!out.empty() && cut == line_end && out.back().start == out.back().end && out.back().start == line.size() &&
      !line.empty()) {
    out.pop_back();
  }
}

std::vector<SubMatch> collect_submatches(std::string_view lines, const std::vector<MatchSpan>& positions) {
  std::vector<SubMatch> out;
  out.reserve(positions.size());
  for (const MatchSpan& p : positions) {
    out.push_back({std::string(lines.substr(p.start, p.end - p.start)), p.start, p.end});
  }
  return out;
}

JsonMatchSink::JsonMatchSink(std::string path, const LineMatcher& matcher, const SinkConfig& config,
                             std::vector<MatchSpan>& positions, std::optional<struct stat> metadata)
    : path_(std::move(path)), matcher_(matcher), config_(config), positions_(positions), metadata_(metadata) {}

bool JsonMatchSink::begin() {
  start_ = std::chrono::steady_clock::now();
  match_count_ = 0;
  after_remaining_ = 0;
  if (config_.max_lines && *config_.max_lines == 0) return false;
  if (config_.begin_end_for_every_file && !begun_) send_begin();
  return true;
}

bool JsonMatchSink::send_begin() {
  begun_ = true;
  if (!config_.target->wants_begin_end()) return true;
  return config_.target->accept(JsonBegin{path_, metadata_}) == SinkFlow::Continue;
}

SinkFlow JsonMatchSink::after_delivery(SinkFlow delivered) const {
  if (delivered == SinkFlow::Stop) return SinkFlow::Stop;
  if (config_.max_lines && match_count_ >= *config_.max_lines && after_remaining_ == 0) return SinkFlow::Stop;
  return SinkFlow::Continue;
}

SinkFlow JsonMatchSink::matched(std::string_view buffer, std::size_t line_start, std::size_t line_end,
                                std::uint64_t line_number, std::uint64_t absolute_offset,
                                std::uint64_t after_context) {
  if (!begun_ && !send_begin()) return SinkFlow::Stop;
  ++match_count_;
  if (config_.max_lines && match_count_ > *config_.max_lines) {
    if (after_remaining_ > 0) --after_remaining_;
  } else {
    after_remaining_ = after_context;
  }
  find_matches_in_context(matcher_, buffer, line_start, line_end, positions_);
  stats_.matches += positions_.size();
  stats_.matched_lines += 1;
  JsonMatch record;
  record.line_number = line_number;
  record.lines = std::string(buffer.substr(line_start, line_end - line_start));
  record.submatches = collect_submatches(record.lines, positions_);
  record.path = path_;
  record.absolute_offset = absolute_offset;
  return after_delivery(config_.target->accept(std::move(record)));
}

SinkFlow JsonMatchSink::context(std::string_view line, ContextKind kind, std::uint64_t line_number,
                                std::uint64_t absolute_offset) {
  if (!begun_ && !send_begin()) return SinkFlow::Stop;
  if (kind == ContextKind::After && after_remaining_ > 0) --after_remaining_;
  JsonContext record;
  record.line_number = line_number;
  record.lines = std::string(line);
  record.path = path_;
  record.absolute_offset = absolute_offset;
  return after_delivery(config_.target->accept(std::move(record)));
}

void JsonMatchSink::finish(std::uint64_t bytes_searched) {
  if (!begun_) return;
  stats_.elapsed += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
  stats_.searches += 1;
  if (match_count_ > 0) stats_.searches_with_match += 1;
  stats_.bytes_searched += bytes_searched;
  if (config_.target->wants_begin_end()) config_.target->accept(JsonEnd{path_, std::nullopt, stats_});
}

}  // namespace varno
