#include "grep_service/grep_stream_sink.hpp"

#include "base/utf8.hpp"

namespace varno {

SinkFlow GrepStreamSink::accept(const JsonMessage& message) {
  if (const auto* match = std::get_if<JsonMatch>(&message)) return on_line(*match, "match");
  if (const auto* context = std::get_if<JsonContext>(&message)) return on_line(*context, "context");
  return SinkFlow::Continue;
}

SinkFlow GrepStreamSink::on_line(const LineRecord& record, const char* type) {
  if (is_full()) return SinkFlow::Stop;
  if (record.path.empty() || !base::is_valid_utf8(record.path) || !base::is_valid_utf8(record.lines)) return SinkFlow::Continue;
  StreamedMatch streamed{.type = type,
                         .path = record.path,
                         .lines = record.lines,
                         .line_number = static_cast<std::uint32_t>(record.line_number.value_or(0)),
                         .absolute_offset = static_cast<std::uint32_t>(record.absolute_offset),
                         .submatches = {}};
  streamed.submatches.reserve(record.submatches.size());
  for (const auto& submatch : record.submatches) {
    streamed.submatches.push_back({submatch.match, static_cast<std::uint32_t>(submatch.start),
                                   static_cast<std::uint32_t>(submatch.end)});
  }
  const std::uint64_t count = record.submatches.size();
  {
    std::lock_guard lock(delivery_mutex_);
    if (closed_.load(std::memory_order_relaxed) || !deliver_(std::move(streamed))) return SinkFlow::Stop;
  }
  const auto delivered = delivered_.fetch_add(count, std::memory_order_relaxed) + count;
  return delivered < limit_ ? SinkFlow::Continue : SinkFlow::Stop;
}

void GrepStreamSink::close() {
  std::lock_guard lock(delivery_mutex_);
  closed_.store(true, std::memory_order_relaxed);
}

}  // namespace varno
