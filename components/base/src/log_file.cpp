#include "base/log_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace base::log {
namespace {

// Source paths are shown relative to the project root, which is where this
// file's own path ends in "components/base/src/log_file.cpp".
std::string_view relative_source(const char* file) {
  static const std::string_view root = [] {
    std::string_view self = __FILE__;
    constexpr std::string_view tail = "components/base/src/log_file.cpp";
    if (self.size() >= tail.size() && self.substr(self.size() - tail.size()) == tail)
      return self.substr(0, self.size() - tail.size());
    return std::string_view();
  }();
  std::string_view f = file;
  if (!root.empty() && f.substr(0, root.size()) == root) f.remove_prefix(root.size());
  return f;
}

void append_timestamp(std::string& out) {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

void append_head(std::string& out, Level level, std::string_view target, std::string_view message) {
  out.append("  ");
  append_timestamp(out);
  fmt::format_to(std::back_inserter(out), " {:>5} {}: {}", level_name(level), target, message);
}

void append_tail(std::string& out, const char* file, std::uint32_t line, SpanStack spans,
                 const Dispatcher* owner) {
  fmt::format_to(std::back_inserter(out), "\n    at {}:{}", relative_source(file), line);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    const SpanData* s = *it;
    if (s->owner != owner) continue;
    fmt::format_to(std::back_inserter(out), "\n    in {}::{}", s->target, s->name);
    bool first = true;
    for (const OwnedField& f : s->fields) {
      fmt::format_to(std::back_inserter(out), "{}{}: {}", first ? " with " : ", ", f.name, f.value);
      first = false;
    }
  }
  out.append("\n\n");
}

thread_local std::string t_buffer;

}  // namespace

std::string format_fixed_duration(std::chrono::nanoseconds d) {
  double ns = static_cast<double>(d.count());
  if (ns < 1e3) return fmt::format("{}ns", d.count());
  if (ns < 1e6) return fmt::format("{:.2f}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.2f}ms", ns / 1e6);
  return fmt::format("{:.2f}s", ns / 1e9);
}

FileDispatcher::FileDispatcher(int fd, Filter filter) : fd_(fd), filter_(std::move(filter)) {}

FileDispatcher::~FileDispatcher() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileDispatcher::enabled(Level level, std::string_view target, SpanStack spans) const {
  return filter_.enabled(level, target, spans, this);
}

bool FileDispatcher::span_wanted(Level level, std::string_view target, std::string_view name) const {
  return filter_.span_wanted(level, target, name);
}

void FileDispatcher::on_event(const EventView& event, SpanStack spans) {
  std::string& out = t_buffer;
  out.clear();
  append_head(out, event.level, event.target, event.message);
  for (const Field& f : event.fields)
    fmt::format_to(std::back_inserter(out), ", {}: {}", f.name, render_value(f.value));
  append_tail(out, event.file, event.line, spans, this);
  write_record(out);
}

void FileDispatcher::on_span_new(const SpanData& span, SpanStack spans) {
  if (!filter_.enabled(span.level, span.target, spans, this)) return;
  std::string& out = t_buffer;
  out.clear();
  append_head(out, span.level, span.target, "new");
  append_tail(out, span.file, span.line, spans, this);
  write_record(out);
}

void FileDispatcher::on_span_close(const SpanData& span, SpanStack spans, std::chrono::nanoseconds busy,
                                   std::chrono::nanoseconds idle) {
  if (!filter_.enabled(span.level, span.target, spans, this)) return;
  std::string& out = t_buffer;
  out.clear();
  append_head(out, span.level, span.target, "close");
  fmt::format_to(std::back_inserter(out), ", time.busy: {}, time.idle: {}", format_fixed_duration(busy),
                 format_fixed_duration(idle));
  append_tail(out, span.file, span.line, spans, this);
  write_record(out);
}

void FileDispatcher::write_record(std::string& record) {
  // One write per record keeps records whole under O_APPEND; a short write
  // (disk full) loses the rest of that record and nothing else.
  const char* p = record.data();
  std::size_t left = record.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace base::log
