#include "snapvault/storage/baseline.hpp"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <thread>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "snapvault/io/buffered_file.hpp"
#include "snapvault/file_lock.hpp"
#include "snapvault/io/atomic_file.hpp"

namespace snapvault {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "snapvault::storage::shared_root::baseline";

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

template <typename T>
std::optional<T> parse_number(std::string_view text, bool allow_minus) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  } else if (text.starts_with('-') && !allow_minus) {
    return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool can_stat(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<FileLock> io_result(std::expected<FileLock, IoError> lock) {
  if (!lock) return std::unexpected(lock.error());
  return std::move(*lock);
}

}  // namespace

std::string BaselineMarker::to_text() const {
  return "root_key=" + root_key + "\nignore_config_hash=" + ignore_config_hash +
         "\nindex_entry_count=" + std::to_string(index_entry_count) + "\npublished_at=" +
         std::to_string(published_at) + "\nindex_written_at=" + std::to_string(index_written_at) + "\n";
}

std::optional<BaselineMarker> BaselineMarker::parse(std::string_view text) {
  std::optional<std::string> root_key, hash;
  std::optional<std::uint64_t> count;
  std::optional<std::int64_t> published, written;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::size_t eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (key == "root_key") root_key = std::string(value);
    else if (key == "ignore_config_hash") hash = std::string(value);
    else if (key == "index_entry_count") count = parse_number<std::uint64_t>(value, false);
    else if (key == "published_at") published = parse_number<std::int64_t>(value, true);
    else if (key == "index_written_at") written = parse_number<std::int64_t>(value, true);
  }
  if (!root_key || !hash || !count || !published || !written) return std::nullopt;
  return BaselineMarker{*root_key, *hash, *count, *published, *written};
}

namespace shared_root::baseline {

std::optional<BaselineMarker> read_marker(const fs::path& shared_root) {
  const auto text = io::read_regular_file(shared_root / kMarkerFile);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return BaselineMarker::parse(*text);
}

std::optional<AdoptedBaseline> adopt(const fs::path& shared_root, std::string_view ignore_config_hash) {
  auto marker = read_marker(shared_root);
  if (!marker) return std::nullopt;
  if (marker->ignore_config_hash != ignore_config_hash) {
    LOG_INFO(kTarget, "Shared init config mismatch (ours=" + std::string(ignore_config_hash) +
                          ", shared=" + marker->ignore_config_hash + "), skipping adoption");
    return std::nullopt;
  }
  const fs::path copy = shared_root / kBaselineFile;
  if (!can_stat(copy)) {
    LOG_DEBUG(kTarget, "baseline.marker exists but no secondary-index-baseline, skipping adoption");
    return std::nullopt;
  }
  return AdoptedBaseline{copy, std::move(*marker)};
}

Result<void> publish(const SharedRoot& root, const PublishedIndex& index) {
  if (auto copied = io::copy_atomic(index.path, root.path / kBaselineFile); !copied) {
    return std::unexpected(copied.error());
  }
  const BaselineMarker marker{root.root_key, index.ignore_config_hash, index.entry_count,
                              static_cast<std::int64_t>(io::now_secs()), index.written_at};
  const std::string text = marker.to_text();
  if (auto written = io::write_atomic(root.path / kMarkerFile,
                                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      !written) {
    return std::unexpected(written.error());
  }
  return {};
}

Result<void> refresh_baseline(const SharedRoot& root, const PublishedIndex& index) {
  const fs::path lock_path = root.path / kBaselineLock;
  const auto started = std::chrono::steady_clock::now();
  std::optional<FileLock> lock;
  for (;;) {
    auto attempt = FileLock::try_acquire(lock_path);
    if (!attempt) return std::unexpected(attempt.error());
    if (*attempt) {
      lock = std::move(*attempt);
      break;
    }
    if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(100)) {
      LOG_DEBUG(kTarget, "Skipping baseline refresh: baseline.lock busy");
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (auto marker = read_marker(root.path)) {
    if (marker->ignore_config_hash != index.ignore_config_hash) {
      LOG_DEBUG(kTarget, "Skipping baseline refresh: config mismatch (ours=" + index.ignore_config_hash +
                             ", shared=" + marker->ignore_config_hash + ")");
      return {};
    }
    if (marker->index_written_at >= index.written_at) {
      LOG_DEBUG(kTarget, "Skipping baseline refresh: existing baseline is same age or newer (existing=" +
                             std::to_string(marker->index_written_at) + ", ours=" + std::to_string(index.written_at) +
                             ")");
      return {};
    }
  }
  if (auto published = publish(root, index); !published) return published;
  LOG_INFO(kTarget, "Refreshed shared baseline: " + std::to_string(index.entry_count) +
                        " entries, root_key=" + root.root_key);
  return {};
}

bool refresh_wanted(std::uint64_t changes, std::uint64_t entry_count) {
  return changes >= std::max<std::uint64_t>(512, entry_count / 20);
}

}  // namespace shared_root::baseline

Result<void> publish_baseline(const SharedRoot& root, const PublishedIndex& index) {
  auto lock = io_result(FileLock::acquire(root.path / shared_root::baseline::kBaselineLock));
  if (!lock) return std::unexpected(lock.error());
  if (auto marker = shared_root::baseline::read_marker(root.path);
      marker && marker->ignore_config_hash == index.ignore_config_hash &&
      marker->index_written_at >= index.written_at && can_stat(root.path / shared_root::baseline::kBaselineFile)) {
    LOG_DEBUG(kTarget, "Skipping publish_baseline: existing baseline is same age or newer (existing=" +
                           std::to_string(marker->index_written_at) + ", ours=" + std::to_string(index.written_at) +
                           ")");
    return {};
  }
  if (auto published = shared_root::baseline::publish(root, index); !published) return published;
  LOG_INFO(kTarget, "Published shared baseline: " + std::to_string(index.entry_count) +
                        " entries, root_key=" + root.root_key);
  return {};
}

}  // namespace snapvault
