#include "grep_service/grep_collector.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace varno {

std::expected<GrepSortOrder, std::string> parse_sort_order(const std::optional<std::string>& text) {
  if (!text || *text == "none") return GrepSortOrder::None;
  if (*text == "modified") return GrepSortOrder::Modified;
  if (*text == "accessed") return GrepSortOrder::Accessed;
  if (*text == "created") return GrepSortOrder::Created;
  return std::unexpected(std::string("invalid sort order"));
}

std::expected<GrepSearchMode, std::string> parse_search_mode(const std::optional<std::string>& text) {
  if (!text || *text == "content") return GrepSearchMode::Content;
  if (*text == "count") return GrepSearchMode::Count;
  if (*text == "files_only") return GrepSearchMode::FilesOnly;
  return std::unexpected(
      fmt::format("invalid search mode '{}', expected 'content', 'count', or 'files_only'", *text));
}

std::string_view truncate_on_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

namespace {

std::string_view without_trailing_separators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::uint64_t seconds_since_epoch(const struct timespec& time) {
  return time.tv_sec > 0 ? static_cast<std::uint64_t>(time.tv_sec) : 0;
}

}  // namespace

QueryCollector::QueryCollector(std::string root, GrepLimits limits, GrepSearchMode mode, GrepSortOrder sort)
    : root_(without_trailing_separators(root)), limits_(limits), mode_(mode), sort_(sort) {}

bool QueryCollector::line_limit_reached() const {
  return lines_.load(std::memory_order_relaxed) >= limits_.max_total_lines ||
         matched_lines_.load(std::memory_order_relaxed) >= limits_.max_matched_lines;
}

bool QueryCollector::is_full() const {
  if (closed_.load(std::memory_order_relaxed)) return true;
  switch (mode_) {
    case GrepSearchMode::Content: return line_limit_reached();
    case GrepSearchMode::Count:
      return matched_lines_.load(std::memory_order_relaxed) >= limits_.max_matched_lines ||
             file_count_.load(std::memory_order_relaxed) >= limits_.max_files;
    case GrepSearchMode::FilesOnly: return file_count_.load(std::memory_order_relaxed) >= limits_.max_files;
  }
  return false;
}

std::optional<std::string> QueryCollector::relative_path(std::string_view path) const {
  std::string_view rest;
  if (root_ == "/") {
    if (!path.starts_with('/')) return std::nullopt;
    rest = path.substr(1);
  } else if (path == root_) {
    rest = ".";
  } else if (path.size() > root_.size() && path.starts_with(root_) && path[root_.size()] == '/') {
    rest = path.substr(root_.size() + 1);
  } else {
    return std::nullopt;
  }
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return std::string(rest);
}

std::uint64_t QueryCollector::time_key(const std::optional<struct stat>& metadata) const {
  if (!metadata) return 0;
  switch (sort_) {
    case GrepSortOrder::Modified: return seconds_since_epoch(metadata->st_mtim);
    case GrepSortOrder::Accessed: return seconds_since_epoch(metadata->st_atim);
    // stat() does not report a birth time.
    case GrepSortOrder::Created:
    case GrepSortOrder::None: return 0;
  }
  return 0;
}

void QueryCollector::close() { closed_.store(true, std::memory_order_relaxed); }

SinkFlow QueryCollector::accept(const JsonMessage& message) {
  if (closed_.load(std::memory_order_relaxed)) return SinkFlow::Stop;
  if (const auto* begin = std::get_if<JsonBegin>(&message)) return on_begin(*begin);
  if (const auto* match = std::get_if<JsonMatch>(&message)) return on_line(*match, false);
  if (const auto* context = std::get_if<JsonContext>(&message)) return on_line(*context, true);
  return SinkFlow::Continue;
}

SinkFlow QueryCollector::on_begin(const JsonBegin& begin) {
  if (line_limit_reached()) return SinkFlow::Stop;
  if (begin.path.empty()) return SinkFlow::Continue;
  auto relative = relative_path(begin.path);
  if (!relative) {
    LOG_WARN("workspace_native::grep", "file path not under expected root, skipping", {"full_path", begin.path},
             {"root", root_});
    return SinkFlow::Continue;
  }
  if (!base::is_valid_utf8(*relative)) return SinkFlow::Continue;
  const std::uint64_t key = time_key(begin.metadata);
  std::size_t files;
  {
    std::lock_guard lock(mutex_);
    files_.insert_or_assign(std::move(*relative), Entry{.lines = {}, .count = 0, .time_key = key});
    files = files_.size();
  }
  file_count_.store(files, std::memory_order_relaxed);
  return files < limits_.max_files ? SinkFlow::Continue : SinkFlow::Stop;
}

SinkFlow QueryCollector::on_line(const LineRecord& record, bool is_context) {
  if (mode_ == GrepSearchMode::FilesOnly || (mode_ == GrepSearchMode::Count && is_context)) return SinkFlow::Continue;
  if (mode_ == GrepSearchMode::Content && line_limit_reached()) return SinkFlow::Stop;
  if (record.path.empty()) return SinkFlow::Continue;
  auto relative = relative_path(record.path);
  if (!relative || !base::is_valid_utf8(*relative)) return SinkFlow::Continue;

  if (mode_ == GrepSearchMode::Count) {
    const std::uint64_t add = std::max<std::uint64_t>(record.submatches.size(), 1);
    std::size_t files;
    {
      std::lock_guard lock(mutex_);
      files_[std::move(*relative)].count += add;
      files = files_.size();
    }
    file_count_.store(files, std::memory_order_relaxed);
    const auto matched = matched_lines_.fetch_add(1, std::memory_order_relaxed) + 1;
    return matched < limits_.max_matched_lines ? SinkFlow::Continue : SinkFlow::Stop;
  }

  if (!base::is_valid_utf8(record.lines)) return SinkFlow::Continue;
  const std::string_view kept = truncate_on_char_boundary(record.lines, limits_.max_line_bytes);
  LineResult line{.content = std::string(kept),
                  .line_number = static_cast<std::uint32_t>(record.line_number.value_or(0)),
                  .is_context = is_context,
                  .truncated = kept.size() < record.lines.size()};
  std::size_t files;
  {
    std::lock_guard lock(mutex_);
    files_[std::move(*relative)].lines.push_back(std::move(line));
    files = files_.size();
  }
  file_count_.store(files, std::memory_order_relaxed);
  const auto lines = lines_.fetch_add(1, std::memory_order_relaxed) + 1;
  const auto matched = is_context ? matched_lines_.load(std::memory_order_relaxed)
                                  : matched_lines_.fetch_add(1, std::memory_order_relaxed) + 1;
  return lines < limits_.max_total_lines && matched < limits_.max_matched_lines ? SinkFlow::Continue
                                                                                : SinkFlow::Stop;
}

QueryOutput QueryCollector::finish() {
  std::unordered_map<std::string, Entry> files;
  {
    std::lock_guard lock(mutex_);
    files.swap(files_);
  }
  struct Keyed {
    std::uint64_t key;
    FileResult result;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(files.size());
  for (auto& [path, entry] : files) {
    FileResult result{.file = path, .lines = std::nullopt, .count = std::nullopt};
    if (mode_ == GrepSearchMode::Content) result.lines = std::move(entry.lines);
    if (mode_ == GrepSearchMode::Count) result.count = static_cast<std::uint32_t>(entry.count);
    keyed.push_back({entry.time_key, std::move(result)});
  }
  if (sort_ != GrepSortOrder::None) {
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key > b.key; });
  }
  QueryOutput output;
  output.by_file.reserve(keyed.size());
  for (auto& item : keyed) output.by_file.push_back(std::move(item.result));
  output.total_files = static_cast<std::uint32_t>(output.by_file.size());
  if (mode_ == GrepSearchMode::Content) {
    output.total_lines = static_cast<std::uint32_t>(lines_.load());
    output.total_matched_lines = static_cast<std::uint32_t>(matched_lines_.load());
    output.truncated = line_limit_reached();
  } else {
    output.truncated = output.total_files >= limits_.max_files;
  }
  return output;
}

}  // namespace varno
