// Merging the small packs of one pack directory.
//
// `inventory_packs` lists the directory's packs (index, pack file, index
// mtime, pack size, object count). `geometric_repack` drops packs that are
// too young or too large, picks the ones to merge (fewest objects first, by
// the geometric rule below), copies every distinct object once, byte for
// byte, into one new pack through a `PackWriter`, and returns the files of the
// merged packs for the caller to delete once its readers see the new pack. It
// deletes nothing itself. Merged packs must hold whole objects only.
//
// The geometric rule: walking from the pack with the most objects down to the
// second smallest, the first pack whose object count is below `factor` times
// the sum of all smaller packs is the break point; it and every smaller pack
// form the prefix to merge. When the largest pack fails, everything merges
// into one (no break point inside the list): only when the list holds more
// than `pack_count_threshold` packs. When no pack fails, the prefix is the
// smallest pack alone, which merges nothing.
//
// Thread safety: a run uses no threads of its own; the caller holds the shared
// root's maintenance lock so runs of different processes never overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "snapvault/error.hpp"

namespace snapvault::maintenance {

enum class MaintenanceLane : std::uint8_t { Scan = 0, ShadowRepack = 1, BlobRepack = 2 };
enum class RepackTarget : std::uint8_t { Shadow = 0, Blob = 1 };

std::string_view display(MaintenanceLane lane);
std::string_view display(RepackTarget target);

struct RepackConfig {
  std::filesystem::path pack_dir;
  std::chrono::nanoseconds min_age{0};
  std::uint64_t pack_count_threshold = 0;
  std::uint64_t max_packs_per_run = 0;
  std::uint64_t max_pack_bytes = 0;
  std::uint64_t max_run_bytes = 0;
  std::uint32_t factor = 2;
};

struct PackInventoryEntry {
  std::filesystem::path idx_path;
  std::filesystem::path pack_path;
  std::chrono::nanoseconds mtime{0};  // of the index, since the Unix epoch; 0 when unreadable
  std::uint64_t size_bytes = 0;       // of the pack; 0 when unreadable
  std::uint32_t object_count = 0;
};

struct RepackOutcome {
  std::vector<std::filesystem::path> obsolete_files;
  std::uint64_t packs_merged = 0;
  std::uint64_t objects_written = 0;
};

namespace inventory {
// The packs of `pack_dir` in listing order; never fails.
std::vector<PackInventoryEntry> inventory_packs(const std::filesystem::path& pack_dir);
}  // namespace inventory

namespace repack {

// How many of `sorted` (ascending object counts) the geometric rule merges;
// none when there is no break point inside the list.
std::optional<std::size_t> geometric_break_point(std::span<const std::uint32_t> sorted_counts,
                                                 std::uint32_t factor);

// None when there is nothing to merge.
Result<std::optional<RepackOutcome>> geometric_repack(const RepackConfig& config);

}  // namespace repack
}  // namespace snapvault::maintenance
