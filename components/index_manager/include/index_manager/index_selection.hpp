// Choosing the on-disk index a bootstrap starts from, and cleaning the index
// cache directory on the way: build directories left behind by interrupted
// builds, and index directories that are incomplete, unloadable or expired.
//
// Thread safety: both operations run on the calling thread and keep no
// state; they only touch the cache directory and the manager's sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <variant>

#include "ngram_index/disk_index.hpp"
#include "index_manager/manager.hpp"

namespace varno {

// Build directories older than this are deleted.
inline constexpr std::chrono::seconds kStaleBuildDirAge{21600};

// Deletes the build directories of `cache_path` (names holding ".staging." or
// ".replaced.", or starting with "varno-spill-"; real directories only) last
// modified at least 6 hours before `now`. Failures are logged and skipped.
void remove_stale_build_dirs(IndexManager& manager, const std::filesystem::path& cache_path,
                             std::chrono::system_clock::time_point now);
inline void remove_stale_build_dirs(IndexManager& manager, const std::filesystem::path& cache_path) {
  remove_stale_build_dirs(manager, cache_path, std::chrono::system_clock::now());
}

struct BestIndex {
  struct Found {
    DiskIndexPtr index;
  };
  struct NotFound {
    std::int64_t best_distance;
  };
  struct NoCandidates {};
  std::variant<Found, NotFound, NoCandidates> outcome;
};

// Loads the nearest index (by revision distance from `current_revision`)
// that is closer than the manager's revision limit; deletes incomplete and
// unloadable ones, and applies the age limits to every candidate not loaded.
BestIndex find_best_index(IndexManager& manager, const std::filesystem::path& cache_path,
                          std::int64_t current_revision, std::chrono::system_clock::time_point now);
inline BestIndex find_best_index(IndexManager& manager, const std::filesystem::path& cache_path,
                                 std::int64_t current_revision) {
  return find_best_index(manager, cache_path, current_revision, std::chrono::system_clock::now());
}

}  // namespace varno
