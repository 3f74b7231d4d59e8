// The shared baseline: a copy of one engine's secondary index in the shared
// root ("secondary-index-baseline") with a marker describing it
// ("baseline.marker"), so that engines starting later on the same worktree
// adopt it instead of hashing every file.
//
// The marker is five "key=value" lines (root_key, ignore_config_hash,
// index_entry_count, published_at, index_written_at). `adopt` only decides;
// the engine copies the file over its own index and reopens it. `publish`
// replaces the copy before the marker, so a new marker always finds its copy.
// `publish_baseline` (the cold-start winner, waiting for "baseline.lock") and
// `refresh_baseline` (others, giving up after 100 ms of a busy lock) guard
// the publish: a baseline under the same ignore configuration is replaced
// only by a later-written index.
//
// Events use the target `snapvault::storage::shared_root::baseline`.
//
// Thread safety: functions of the file system, called from the engine's
// start-up thread; processes coordinate through "baseline.lock".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "snapvault/error.hpp"

namespace snapvault {

struct BaselineMarker {
  std::string root_key;
  std::string ignore_config_hash;
  std::uint64_t index_entry_count = 0;
  std::int64_t published_at = 0;
  std::int64_t index_written_at = 0;

  // The five lines, each ended by "\n".
  std::string to_text() const;
  // Nothing unless all five keys parse.
  static std::optional<BaselineMarker> parse(std::string_view text);

  friend bool operator==(const BaselineMarker&, const BaselineMarker&) = default;
};

struct AdoptedBaseline {
  std::filesystem::path path;  // secondary-index-baseline
  BaselineMarker marker;
};

// The publisher's side of a shared root.
struct SharedRoot {
  std::string root_key;
  std::filesystem::path path;
};

// What a publish needs of our own index.
struct PublishedIndex {
  std::filesystem::path path;  // our secondary-index
  std::uint64_t entry_count = 0;
  std::string ignore_config_hash;
  std::int64_t written_at = 0;  // seconds; 0 when unknown
};

namespace shared_root::baseline {

inline constexpr std::string_view kBaselineFile = "secondary-index-baseline";
inline constexpr std::string_view kMarkerFile = "baseline.marker";
inline constexpr std::string_view kBaselineLock = "baseline.lock";
inline constexpr std::string_view kInitLock = "init.lock";

std::optional<BaselineMarker> read_marker(const std::filesystem::path& shared_root);
std::optional<AdoptedBaseline> adopt(const std::filesystem::path& shared_root, std::string_view ignore_config_hash);
Result<void> publish(const SharedRoot& root, const PublishedIndex& index);
Result<void> refresh_baseline(const SharedRoot& root, const PublishedIndex& index);

// Whether a start-up snapshot with `changes` changes on an index of
// `entry_count` entries (after the snapshot) refreshes the baseline.
bool refresh_wanted(std::uint64_t changes, std::uint64_t entry_count);

}  // namespace shared_root::baseline

// The cold-start winner's publish.
Result<void> publish_baseline(const SharedRoot& root, const PublishedIndex& index);

}  // namespace snapvault
