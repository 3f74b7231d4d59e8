#include "tolmek_util/changed_files.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/child_process.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "git_stream.hpp"

namespace tolmek_util::diff {

namespace {

constexpr std::string_view kTarget = "tolmek_util::diff";

enum class ChangeKind { Modified, Added, Deleted, Renamed, Copied, Other };

ChangeKind change_kind(std::string_view status) {
  if (status.empty()) return ChangeKind::Other;
  switch (status.front()) {
    case 'M': return ChangeKind::Modified;
    case 'A': return ChangeKind::Added;
    case 'D': return ChangeKind::Deleted;
    case 'R': return ChangeKind::Renamed;
    case 'C': return ChangeKind::Copied;
    default: return ChangeKind::Other;
  }
}

// The next NUL-ended segment into `segment`; false at end of output.
base::rt::Task<std::expected<bool, std::error_code>> next_segment(base::AsyncReader& reader, std::string& segment) {
  segment.clear();
  auto read = reader.read_until('\0', segment);
  auto n = co_await std::move(read);
  if (!n) co_return std::unexpected(n.error());
  if (*n == 0) co_return false;
  if (segment.back() == '\0') segment.pop_back();
  co_return true;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

bool PathFilter::accepts(std::string_view path) const {
  if (!set_->has_value()) return true;
  if (prefix_.empty()) return (*set_)->contains(std::string(path));
  std::string key = prefix_;
  key += path;
  return (*set_)->contains(key);
}

std::uint64_t discovery_budget(const ContextLimits& limits) {
  return saturating_add(limits.max_total_size, limits.max_total_size);
}

std::uint64_t working_tree_cap(std::uint64_t budget, std::uint64_t used) {
  return saturating_add(used < budget ? budget - used : 0, 1);
}

Result<SideContent> load_side(cat_file::BlobLoader& loader, std::string path, std::optional<std::string> revision,
                              std::uint64_t cap) {
  const bool working_tree = !revision;
  auto load = loader.load(std::move(path), std::move(revision),
                          working_tree ? std::optional<std::uint64_t>(cap) : std::nullopt);
  auto outcome = co_await std::move(load);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  SideContent side;
  if (auto* loaded = std::get_if<cat_file::Loaded>(&*outcome)) {
    side.bytes = std::move(loaded->bytes);
  } else if (working_tree) {
    // A blob over the loader's limit counts nothing; a working-tree file over
    // its cap counts as if it had been read.
    side.oversize = std::get<cat_file::Unavailable>(*outcome).too_large_size;
  }
  co_return side;
}

// g++ 12 reports the coroutine frame of this function as freed by a
// mismatched operator delete; asio allocates and frees it with its own pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Result<std::vector<ChangedFile>> build_git_files_baf(std::filesystem::path repo_path, std::string before_sha,
                                                     std::optional<std::string> after_sha, ContextLimits limits,
                                                     cat_file::BlobLoader& loader, PathFilter filter) {
  std::vector<std::string> args{"diff", "--name-status", "-M", "-z", before_sha};
  if (after_sha) args.push_back(*after_sha);
  auto ex = co_await asio::this_coro::executor;
  auto start = start_git_stream(ex, repo_path, std::move(args), "git diff");
  auto started = co_await std::move(start);
  if (!started) co_return std::unexpected(std::move(started.error()));
  base::Child& child = started->child;
  std::unique_ptr<base::AsyncReader>& reader = started->stdout_reader;

  const std::uint64_t budget = discovery_budget(limits);
  std::vector<ChangedFile> records;
  std::uint64_t total_loaded_bytes = 0;
  bool truncated = false;
  std::string status, first, second;

  for (;;) {
    auto read_status = next_segment(*reader, status);
    auto has_status = co_await std::move(read_status);
    if (!has_status) co_return std::unexpected(Error::os(has_status.error()));
    if (!*has_status) break;
    const ChangeKind kind = change_kind(status);
    auto read_path = next_segment(*reader, first);
    auto has_path = co_await std::move(read_path);
    if (!has_path) co_return std::unexpected(Error::os(has_path.error()));
    if (!*has_path) break;
    const bool two_paths = kind == ChangeKind::Renamed || kind == ChangeKind::Copied;
    if (!base::is_valid_utf8(first)) {
      if (two_paths) {
        auto skip = next_segment(*reader, second);
        auto skipped = co_await std::move(skip);
        if (!skipped) co_return std::unexpected(Error::os(skipped.error()));
        if (!*skipped) break;
      }
      continue;
    }
    if (kind == ChangeKind::Other) continue;
    if (two_paths) {
      auto read_new = next_segment(*reader, second);
      auto has_new = co_await std::move(read_new);
      if (!has_new) co_return std::unexpected(Error::os(has_new.error()));
      if (!*has_new) break;
      if (!base::is_valid_utf8(second) || !filter.accepts(second)) continue;
    } else if (!filter.accepts(first)) {
      continue;
    }

    ChangedFile record;
    std::uint64_t entry_bytes = 0;
    if (kind != ChangeKind::Added) {
      auto load = load_side(loader, first, before_sha, 0);
      auto side = co_await std::move(load);
      if (!side) co_return std::unexpected(std::move(side.error()));
      entry_bytes += side->counted();
      record.before_path = first;
      record.before_content = std::move(side->bytes);
    }
    if (kind != ChangeKind::Deleted) {
      std::string after_path = two_paths ? second : first;
      const std::uint64_t cap = working_tree_cap(budget, saturating_add(total_loaded_bytes, entry_bytes));
      auto load = load_side(loader, after_path, after_sha, cap);
      auto side = co_await std::move(load);
      if (!side) co_return std::unexpected(std::move(side.error()));
      entry_bytes = saturating_add(entry_bytes, side->counted());
      record.after_path = std::move(after_path);
      record.after_content = std::move(side->bytes);
    }

    total_loaded_bytes = saturating_add(total_loaded_bytes, entry_bytes);
    if (total_loaded_bytes > budget) {
      truncated = true;
      if (auto ec = child.kill()) co_return std::unexpected(Error::os(ec));
      break;
    }
    records.push_back(std::move(record));
  }

  reader.reset();
  auto wait = child.async_wait();
  auto exit = co_await std::move(wait);
  if (!exit) co_return std::unexpected(Error::os(exit.error()));
  if (!exit->success() && !truncated) {
    co_return std::unexpected(
        Error(fmt::format("git diff failed with exit code {}", exit->exit_code_or_minus_one())));
  }
  LOG_DEBUG(kTarget, "built before/after file payloads", {"changed_file_count", records.size()},
            {"total_loaded_bytes", total_loaded_bytes}, {"truncated", truncated});
  co_return records;
}
#pragma GCC diagnostic pop

Result<std::vector<ChangedFile>> find_changed_files(std::shared_ptr<const ChangedFilesRequest> request) {
  cat_file::BlobLoader loader(request->repo_path);
  auto discover = build_git_files_baf(request->repo_path, request->base_rev, request->head_rev, request->limits,
                                      loader, PathFilter::repository(request->filter_paths));
  auto records = co_await std::move(discover);
  auto stop = loader.shutdown();
  co_await std::move(stop);
  co_return records;
}

}  // namespace tolmek_util::diff
