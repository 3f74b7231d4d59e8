// `SecondaryIndex`: the git-format file ("secondary-index") in which the
// engine records, per path of the last snapshot, the blob id, mode and stat
// data it saw, so that the next snapshot finds changes by stat comparison.
//
// `open` reads the file; a missing file gives a fresh index silently, a
// damaged one (bad checksum, truncated, too short) is deleted with one warning
// ("secondary index is corrupt; deleting and starting fresh", target
// `snapvault::index::secondary`) and replaced by a fresh index, any other
// read failure is an `Index` / `Read` error and leaves the file alone.
// Writing the file: `finalize_index` (index/index_file.hpp).
//
// Callers may edit entries in place (stat, id, mode, flags), append entries
// with `append`, and restore index order with `sort`. The removed flag
// (`index::kEntryRemoved`) makes an entry count as absent everywhere.
//
// Thread safety: used by one engine thread at a time; `view()` may be read
// by any number of threads while nobody edits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "snapvault/error.hpp"
#include "snapvault/index/git_index.hpp"

namespace snapvault {

// What the comparisons read: the entries in index order, the path bytes they
// point into and the reference time of racy-clean checks.
struct IndexView {
  std::optional<std::uint32_t> timestamp;
  std::span<const index::IndexEntry> entries;
  std::string_view paths;

  std::string_view path_of(const index::IndexEntry& entry) const {
    return paths.substr(entry.path_start, entry.path_end - entry.path_start);
  }
  // The position of the entry of `path` (any stage), by binary search.
  std::optional<std::size_t> find(std::string_view path) const;
  // Whether a live (not removed) entry holds `path`.
  bool holds(std::string_view path) const;
};

class SecondaryIndex {
 public:
  // index::secondary::open
  static Result<SecondaryIndex> open(const std::filesystem::path& path);
  // An empty version 2 index for `path`, stamped with the current time.
  static SecondaryIndex fresh(const std::filesystem::path& path);

  const index::GitIndex& state() const { return state_; }
  index::GitIndex& state() { return state_; }
  const std::filesystem::path& path() const { return path_; }
  // Whole seconds of the file's mtime when opened; none for a fresh index.
  std::optional<std::uint32_t> write_time() const { return write_time_; }
  // Seconds since the epoch: the file's mtime, or the creation time of a
  // fresh index.
  std::uint64_t timestamp() const { return timestamp_; }

  // After the file was written: its modification time becomes the index's
  // write time and timestamp.
  void mark_written(std::uint32_t mtime_seconds) {
    write_time_ = mtime_seconds;
    timestamp_ = mtime_seconds;
  }

  std::size_t size() const { return state_.entries.size(); }
  std::optional<std::size_t> find(std::string_view path) const { return view().find(path); }
  // Appends an entry for `path` (its path range is filled in here). Index
  // order holds again after `sort`.
  void append(index::IndexEntry entry, std::string_view path);
  void sort();

  IndexView view() const;

 private:
  SecondaryIndex() = default;

  index::GitIndex state_;
  std::filesystem::path path_;
  std::optional<std::uint32_t> write_time_;
  std::uint64_t timestamp_ = 0;
};

}  // namespace snapvault
