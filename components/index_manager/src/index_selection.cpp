#include "index_manager/index_selection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "base/duration.hpp"

namespace varno {

namespace {

constexpr std::string_view kCleanupTarget = "varno::bare_cleanup";

bool is_build_dir_name(std::string_view name) {
  return name.find(".staging.") != std::string_view::npos || name.find(".replaced.") != std::string_view::npos ||
         name.starts_with("varno-spill-");
}

// How long ago `then` was; none when it lies in the future.
std::optional<std::chrono::nanoseconds> age_at(std::chrono::system_clock::time_point now,
                                               std::chrono::system_clock::time_point then) {
  if (then > now) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - then);
}

}  // namespace

void remove_stale_build_dirs(IndexManager& manager, const std::filesystem::path& cache_path,
                             std::chrono::system_clock::time_point now) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(cache_path, ec);
  if (ec) return;
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path dir = it->path();
    // The name as text; invalid bytes cannot form the markers anyway.
    if (!is_build_dir_name(dir.filename().native())) continue;
    std::error_code status_ec;
    const auto status = fs::symlink_status(dir, status_ec);
    if (status_ec || !fs::is_directory(status)) continue;
    std::error_code time_ec;
    const auto modified = fs::last_write_time(dir, time_ec);
    if (time_ec) continue;
    const auto modified_sys = std::chrono::file_clock::to_sys(modified);
    const auto age = age_at(now, modified_sys);
    if (!age || std::chrono::duration_cast<std::chrono::seconds>(*age) < kStaleBuildDirAge) continue;
    std::error_code remove_ec;
    fs::remove_all(dir, remove_ec);
    if (remove_ec) {
      LOG_WARN(kCleanupTarget, "failed to remove stale build directory", {"dir", dir.string()},
               {"error", remove_ec.message()});
      continue;
    }
    ++removed;
    LOG_INFO(kCleanupTarget, "removed stale build directory", {"dir", dir.string()});
  }
  if (removed > 0) manager.events->info(fmt::format("removed {} stale build directories", removed));
}

BestIndex find_best_index(IndexManager& manager, const std::filesystem::path& cache_path,
                          std::int64_t current_revision, std::chrono::system_clock::time_point now) {
  struct Candidate {
    DiskIndexPath path;
    DiskIndexInfo info;
    std::int64_t distance;
  };
  std::vector<Candidate> candidates;
  for (auto& [path, info] : list_disk_indexes(cache_path)) {
    if (!info) {
      remove_disk_index(manager, std::move(path));
      continue;
    }
    const auto revision = static_cast<std::int64_t>(info->metadata_file.git_revision);
    const std::int64_t difference = revision - current_revision;
    candidates.push_back({std::move(path), *info, difference < 0 ? -difference : difference});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });

  const auto& limits = manager.limits;
  std::optional<DiskIndexPtr> loaded;
  std::optional<std::int64_t> best_kept;
  for (auto& candidate : candidates) {
    if (!loaded) {
      manager.events->info(fmt::format("candidate index {} is {} commits away", candidate.path.index_dir().string(),
                                       candidate.distance));
      if (candidate.distance < limits.max_index_revision_diff) {
        auto index = deserialize_disk_index(candidate.path);
        if (index) {
          loaded = std::move(*index);
        } else {
          manager.events->error(fmt::format("failed to deserialize disk index: {}", index.error().to_string()));
          remove_disk_index(manager, std::move(candidate.path));
        }
        continue;
      }
    }
    // The age rule.
    if (auto age = age_at(now, candidate.info.created); age && *age >= limits.max_index_age_since_created) {
      manager.events->info(fmt::format("old index detected with age {}", base::format_duration(*age)));
      remove_disk_index(manager, std::move(candidate.path));
      continue;
    }
    if (auto age = age_at(now, candidate.info.accessed); age && *age >= limits.max_index_age_since_accessed) {
      manager.events->info(fmt::format("stale index detected with age {}", base::format_duration(*age)));
      remove_disk_index(manager, std::move(candidate.path));
      continue;
    }
    if (!best_kept) best_kept = candidate.distance;
  }
  if (loaded) return BestIndex{BestIndex::Found{std::move(*loaded)}};
  if (best_kept) return BestIndex{BestIndex::NotFound{*best_kept}};
  return BestIndex{BestIndex::NoCandidates{}};
}

}  // namespace varno
